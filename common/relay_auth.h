// How a relay route logs in to its relay host: the values of the authmethod
// and oauthflow columns of SMTPs.dat, and the token-endpoint presets of the
// two mail services offices most often relay through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/records.h"

namespace kovra {

enum class RelayAuthMethod { Login, Plain, XOAuth2, Auto };

// "LOGIN", "PLAIN", "XOAUTH2", "AUTO" in any case; empty reads as LOGIN;
// anything else is nullopt.
std::optional<RelayAuthMethod> ParseRelayAuthMethod(std::string_view text);
// The column's text for a method ("LOGIN" ...).
const char* RelayAuthMethodName(RelayAuthMethod m);
// A route's method; an unknown text is read as LOGIN, the behaviour of rows
// that have no method at all.
RelayAuthMethod AuthMethodOf(const TSMTPList& route);

inline constexpr const char* kFlowClientCredentials = "client_credentials";
inline constexpr const char* kFlowRefreshToken = "refresh_token";

// Whether the route names a token source (a token URL and a client id).
bool HasOAuthSource(const TSMTPList& route);

struct OAuthPreset {
  const char* name;
  const char* flow;
  const char* tokenUrl;  // "{tenant}" stands for the directory's id or domain
  const char* scope;
};
// Microsoft 365, "SMTP with application permissions" (client credentials).
inline constexpr OAuthPreset kMicrosoft365Preset{
    "Microsoft 365", kFlowClientCredentials, "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token",
    "https://outlook.office365.com/.default"};
// Google Workspace and Gmail (refresh token of a consented user).
inline constexpr OAuthPreset kGooglePreset{"Google", kFlowRefreshToken, "https://oauth2.googleapis.com/token",
                                           "https://mail.google.com/"};

// The row of the SMTPs.dat at `path` with the route's id, host and (old)
// refresh token gets `newToken`, durably. False when the file holds no such
// row; throws std::runtime_error when it cannot be written.
bool ReplaceRefreshToken(const std::string& path, const TSMTPList& route, const std::string& newToken);

// A secret as the monitor and kovra-ctl show it: nothing when empty, else a
// fixed row of stars that tells neither the text nor its length.
std::string MaskedSecret(const std::string& secret);

}  // namespace kovra
