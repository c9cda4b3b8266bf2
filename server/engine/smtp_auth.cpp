// AUTH PLAIN and AUTH XOAUTH2 for relay routes, and the QUIT of a route test.
// AUTH LOGIN, the oldest way, lives with the other words in smtp_client.cpp.
#include <algorithm>
#include <cctype>

#include "common/base64.h"
#include "server/engine/oauth_token.h"
#include "server/engine/smtp_client.h"

namespace kovra::engine {
namespace {

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

SmtpClient::Reply SmtpClient::Exchange(const std::string& line, const std::string& shown) {
  conn_.WriteAll(line + "\r\n", opts_.readTimeoutMs);
  Reply r = ReadReply();
  if (trace_) trace_(shown, r.text);
  return r;
}

void SmtpClient::RefuseSecretInClear() const {
  if (tlsOffered_ && !conn_.Secure())
    throw NetError("The server offers STARTTLS but this session is not encrypted: the password is not sent.");
}

void SmtpClient::AuthPlain(const std::string& user, const std::string& password) {
  RefuseSecretInClear();
  std::string blob;
  blob += '\0';
  blob += user;
  blob += '\0';
  blob += password;
  Reply r = Exchange("AUTH PLAIN " + Base64Encode(blob), "AUTH PLAIN (credentials)");
  if (r.code != 235) throw SmtpReplyError(r.code, r.text);
}

void SmtpClient::AuthXOAuth2(const std::string& user, const std::string& token) {
  RefuseSecretInClear();
  Reply r = Exchange("AUTH XOAUTH2 " + XOAuth2InitialResponse(user, token), "AUTH XOAUTH2 (token)");
  // A refusal comes as a 334 challenge holding the error; the client answers
  // it with an empty line and then gets the final code.
  if (r.code == 334) r = Exchange("", "(empty answer to the error challenge)");
  if (r.code != 235) throw SmtpReplyError(r.code, r.text);
}

bool SmtpClient::OffersAuth(std::string_view mechanism) const {
  for (size_t i = 1; i < ehlo_.size(); ++i) {
    std::string_view ext = std::string_view(ehlo_[i]).substr(std::min<size_t>(4, ehlo_[i].size()));
    // "AUTH PLAIN LOGIN", and the old "AUTH=PLAIN LOGIN" form
    if (ext.size() < 5 || !SameWord(ext.substr(0, 4), "AUTH") || (ext[4] != ' ' && ext[4] != '=')) continue;
    ext.remove_prefix(5);
    while (!ext.empty()) {
      size_t sp = ext.find(' ');
      if (SameWord(ext.substr(0, sp), mechanism)) return true;
      if (sp == std::string_view::npos) break;
      ext.remove_prefix(sp + 1);
    }
  }
  return false;
}

}  // namespace kovra::engine
