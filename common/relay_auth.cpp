/*
 * Translates the authmethod column of relay routes to RelayAuthMethod and back. It also tests
 * whether a route names an OAuth token source, masks secrets for display, and rewrites a route's
 * stored refresh token in SMTPs.dat.
 */
#include "common/relay_auth.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/table.h"

namespace kovra {

std::optional<RelayAuthMethod> ParseRelayAuthMethod(std::string_view text) {
  std::string t;
  // Every whitespace byte is dropped, not only those at the ends, and the rest is upper-cased, so
  // " x oauth2 " reads as XOAUTH2.
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t.empty() || t == "LOGIN") return RelayAuthMethod::Login;
  if (t == "PLAIN") return RelayAuthMethod::Plain;
  if (t == "XOAUTH2") return RelayAuthMethod::XOAuth2;
  if (t == "AUTO") return RelayAuthMethod::Auto;
  return std::nullopt;
}

const char* RelayAuthMethodName(RelayAuthMethod m) {
  switch (m) {
    case RelayAuthMethod::Plain: return "PLAIN";
    case RelayAuthMethod::XOAuth2: return "XOAUTH2";
    case RelayAuthMethod::Auto: return "AUTO";
    // Login and any value outside the enum fall through to "LOGIN".
    case RelayAuthMethod::Login: break;
  }
  return "LOGIN";
}

RelayAuthMethod AuthMethodOf(const TSMTPList& route) {
  return ParseRelayAuthMethod(route.authmethod).value_or(RelayAuthMethod::Login);
}

bool HasOAuthSource(const TSMTPList& route) {
  // Empty or all-whitespace text counts as blank.
  auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
  };
  return !blank(route.tokenurl) && !blank(route.clientid);
}

bool ReplaceRefreshToken(const std::string& path, const TSMTPList& route, const std::string& newToken) {
  Table t(RelayTableSchema());
  if (!t.LoadFromFile(path)) return false;
  bool found = false;
  for (TableRow& row : t.rows) {
    TSMTPList r = RowToRelay(row);
    // A row matches only with the same id, host and old token, so a row whose token has already
    // changed is left alone; every matching row is updated.
    if (r.id != route.id || r.host != route.host || r.refreshtoken != route.refreshtoken) continue;
    r.refreshtoken = newToken;
    row = RelayToRow(r);
    found = true;
  }
  if (!found) return false;
  // The file is written with mode 0600, as it holds passwords and tokens.
  if (!t.SaveToFile(path, 0600)) throw std::runtime_error("Cannot write " + path + ".");
  return true;
}

std::string MaskedSecret(const std::string& secret) { return secret.empty() ? std::string() : "********"; }

}  // namespace kovra
