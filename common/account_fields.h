// The account record as ADDU and EDTU carry it on the control connection:
// one line per field in a fixed order, "NONE" for an empty text, TRUE/FALSE
// for a flag. Any client of the control port builds its lines here.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"

namespace kovra {

// The user name every administrator login sends (any name is accepted with
// the right password; this one is what the server's log then shows).
inline constexpr const char* kAdministratorLoginName = "Mailmaster";

// The field lines after the verb: 19 for ADDU, 16 for EDTU (no sendmails,
// lastmail, lastip). Line breaks inside a field become blanks, since each
// field is one line on the wire.
std::vector<std::string> AccountFieldLines(const TUsersList& account, bool forEdit);

}  // namespace kovra
