// The maker's web pages that the Help menu opens.
#pragma once

#include <QString>

namespace kovra::monitor {

enum class MakerPage { WebSite, Forum, Support };

QString MakerPageAddress(MakerPage page);

}  // namespace kovra::monitor
