// Where the monitor's "more information" links lead: the About box and the
// main window's Help menu open these with OpenDocument. One place to change
// them for a deployment.
#pragma once

namespace kovra::monitor {

inline constexpr char kMakerSiteUrl[] = "https://kovra.example.org/";
inline constexpr char kMakerForumUrl[] = "https://kovra.example.org/forum/";
inline constexpr char kTechnologyMailUrl[] = "mailto:technology@kovra.example.org";
inline constexpr char kSupportPageUrl[] = "https://kovra.example.org/support/";

}  // namespace kovra::monitor
