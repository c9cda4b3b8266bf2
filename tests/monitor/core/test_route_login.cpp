// The SMTP server dialog's login rules without a screen: which boxes are
// usable for each method and token source, and what the presets fill in.
#include <QtTest>

#include "monitor/core/route_login.h"

using namespace kovra;
using namespace kovra::monitor;

class RouteLoginTest : public QObject {
  Q_OBJECT
 private slots:
  // Each case passes its auth flag, method and token flow to LoginBoxesFor and compares the whole
  // struct at once, so one wrong box fails the case and QVERIFY2 reports it by the case's name.
  void boxesFollowAuthMethodAndFlow() {
    struct Case {
      const char* name;
      bool auth;
      RelayAuthMethod method;
      const char* flow;
      // The cases are built by position, so this order must match the order of the fields in
      // RouteLoginBoxes, or every row tests the wrong box.
      RouteLoginBoxes boxes;  // method, username, password, oauth, scope, refreshToken
    };
    // With authentication off, the all-false default is expected whatever method and flow are
    // given. LOGIN and PLAIN get the password box but no OAuth boxes under either flow, and only
    // XOAUTH2 with the refresh-token flow, or Auto, enables the refresh-token box.
    const Case cases[] = {
        {"no authentication", false, RelayAuthMethod::XOAuth2, kFlowRefreshToken, {}},
        {"LOGIN", true, RelayAuthMethod::Login, kFlowClientCredentials, {true, true, true, false, false, false}},
        {"PLAIN", true, RelayAuthMethod::Plain, kFlowRefreshToken, {true, true, true, false, false, false}},
        {"XOAUTH2, client credentials", true, RelayAuthMethod::XOAuth2, kFlowClientCredentials,
         {true, true, false, true, true, false}},
        {"XOAUTH2, refresh token", true, RelayAuthMethod::XOAuth2, kFlowRefreshToken,
         {true, true, false, true, true, true}},
        {"Auto keeps the password for the fallback", true, RelayAuthMethod::Auto, kFlowRefreshToken,
         {true, true, true, true, true, true}},
    };
    for (const Case& c : cases) {
      const RouteLoginBoxes got = LoginBoxesFor(c.auth, c.method, c.flow);
      QVERIFY2(got == c.boxes, c.name);
    }
  }

  void presetsFillTheTokenSource() {
    TSMTPList r;
    r.clientid = "typed id";
    r.clientsecret = "typed secret";
    // The tenant given here is put into the Microsoft token URL. The typed client id and secret
    // set above are checked only after the second preset, to show that presets leave them alone.
    ApplyOAuthPreset(r, kMicrosoft365Preset, "contoso.onmicrosoft.com");
    QCOMPARE(r.authmethod, std::string("XOAUTH2"));
    QCOMPARE(r.oauthflow, std::string("client_credentials"));
    QCOMPARE(r.tokenurl, std::string("https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token"));
    QCOMPARE(r.scope, std::string("https://outlook.office365.com/.default"));
    // This preset overwrites the flow, token URL and scope left by the Microsoft preset.
    ApplyOAuthPreset(r, kGooglePreset);
    QCOMPARE(r.oauthflow, std::string("refresh_token"));
    QCOMPARE(r.tokenurl, std::string("https://oauth2.googleapis.com/token"));
    QCOMPARE(r.scope, std::string("https://mail.google.com/"));
    QCOMPARE(r.clientid, std::string("typed id"));
    QCOMPARE(r.clientsecret, std::string("typed secret"));
    TSMTPList untyped;
    // Without a tenant argument, the "{tenant}" placeholder is left in the token URL for the user
    // to replace.
    ApplyOAuthPreset(untyped, kMicrosoft365Preset);
    QVERIFY(untyped.tokenurl.find("{tenant}") != std::string::npos);
  }
};

QTEST_MAIN(RouteLoginTest)
#include "test_route_login.moc"
