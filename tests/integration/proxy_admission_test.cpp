/*
 * Tests how api_fetch admits requests to the saved server URL. Each table case builds an app from
 * a saved base and sends one ApiRequest through a Recorder channel and an Answer callback. It then
 * checks one of two outcomes: a single error message with nothing reaching the loopback server, or
 * the method, target, authorization, host and body the server received. Refusals travel on the
 * channel, not as a rejection; the answer rejects only when no connection is saved. Two more tests
 * cover the missing connection and api_abort on ids that are finished or were never sent.
 */
#include <gtest/gtest.h>

#include "proxy_support.h"

namespace qv::testing {
namespace {

// Requests carry this value; on API paths the proxy puts kReal in its place.
const std::string kPlaceholder = "Bearer " + std::string(PLACEHOLDER_KEY);
const std::string kReal = "Bearer real-key-123";

// A fixed 200 with an empty JSON object and Connection: close, so every admitted case gets a head
// and an end message.
void answer_json(const Conn& c, const Received&) {
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}");
}

struct Case {
    const char* name;
    // fill replaces each {} in saved and url, while sent_body is compared exactly as written.
    std::string saved;  // "{}" stands for the server's base URL
    std::string method;
    std::string url;
    HeaderPairs headers;
    std::optional<std::string> body;
    // Refused: the one error text. Admitted: what the server sees.
    std::optional<std::string> refused;
    // These defaults describe an admitted GET of /v1/sandboxes with no authorization and no body;
    // refused cases stop their initializer at `refused`.
    std::string sent_method = "GET";
    std::string sent_target = "/v1/sandboxes";
    std::vector<std::string> sent_authorization = {};
    std::optional<std::string> sent_body = std::nullopt;
};

// Replaces each {} with `base`, searching again from the start after every replacement; `base`
// must not itself contain {}, or the loop would not end.
std::string fill(std::string s, const std::string& base) {
    for (size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, base);
    return s;
}

TEST(ProxyAdmission, RequestsReachTheServerRewrittenOrAreRefused) {
    LoopbackServer server(answer_json);
    const std::string base = server.url();
    const std::string port = std::to_string(server.port());
    // The placeholder header that most API cases send.
    const HeaderPairs ph = {{"authorization", kPlaceholder}};

    // Four groups of cases. Base matching: the byte after the base must be / or the end, scheme
    // and host compare exactly, and the host check comes before the method check. Methods: any
    // case is upper-cased, and OPTIONS, TRACE and CONNECT are refused. Authorization: an exact
    // "Bearer " placeholder is replaced only on /v1/ paths after dot segments, encoded ones too,
    // are resolved; other paths drop all authorization when a placeholder is present. Bodies:
    // base64, with the decoder's error texts.
    const std::vector<Case> cases = {
        {"api path gets the key",
         "{}/",
         "GET",
         "{}/v1/sandboxes",
         ph,
         {},
         {},
         "GET",
         "/v1/sandboxes",
         {kReal}},
        {"base itself", "{}/", "GET", "{}", {}, {}, {}, "GET", "/"},
        {"byte after base is a digit", "{}/", "GET", "{}1/v1/x", ph, {}, "refused: OtherHost"},
        {"query right after base", "{}/", "GET", "{}?x=1", {}, {}, "refused: OtherHost"},
        {"upper-case scheme",
         "{}/",
         "GET",
         "HTTP://127.0.0.1:" + port + "/v1/x",
         {},
         {},
         "refused: OtherHost"},
        {"other host",
         "{}/",
         "GET",
         "http://localhost:" + port + "/v1/x",
         {},
         {},
         "refused: OtherHost"},
        {"other host and bad method",
         "{}",
         "FOO",
         "http://localhost:" + port + "/v1/x",
         {},
         {},
         "refused: OtherHost"},
        {"lower-case method", "{}", "get", "{}/v1/sandboxes", {}, {}, {}, "GET"},
        {"patch",
         "{}",
         "Patch",
         "{}/v1/sandboxes",
         {},
         "e30=",
         {},
         "PATCH",
         "/v1/sandboxes",
         {},
         "{}"},
        {"options", "{}", "OPTIONS", "{}/v1/x", {}, {}, "refused: BadMethod"},
        {"trace", "{}", "TRACE", "{}/v1/x", {}, {}, "refused: BadMethod"},
        {"connect", "{}", "connect", "{}/v1/x", {}, {}, "refused: BadMethod"},
        {"host headers dropped",
         "{}",
         "GET",
         "{}/v1/sandboxes",
         {{"Host", "evil.example"}, {"HOST", "x"}, {"hOsT", "y"}},
         {},
         {}},
        {"every placeholder replaced, others kept",
         "{}",
         "GET",
         "{}/v1/sandboxes",
         {{"Authorization", kPlaceholder},
          {"authorization", "Bearer other"},
          {"AUTHORIZATION", kPlaceholder}},
         {},
         {},
         "GET",
         "/v1/sandboxes",
         {kReal, "Bearer other", kReal}},
        {"non-api path drops every authorization",
         "{}",
         "GET",
         "{}/_quarnvale/health",
         {{"authorization", "Bearer a"},
          {"authorization", kPlaceholder},
          {"authorization", "Bearer b"}},
         {},
         {},
         "GET",
         "/_quarnvale/health",
         {}},
        {"/v1 without slash is no api path", "{}", "GET", "{}/v1", ph, {}, {}, "GET", "/v1", {}},
        {"no placeholder: authorization passes",
         "{}",
         "GET",
         "{}/_quarnvale/health",
         {{"authorization", "Bearer mine"}},
         {},
         {},
         "GET",
         "/_quarnvale/health",
         {"Bearer mine"}},
        {"lower-case bearer is no match",
         "{}",
         "GET",
         "{}/v1/sandboxes",
         {{"authorization", "bearer " + std::string(PLACEHOLDER_KEY)}},
         {},
         {},
         "GET",
         "/v1/sandboxes",
         {"bearer " + std::string(PLACEHOLDER_KEY)}},
        {"saved URL with a path",
         "{}/api",
         "GET",
         "{}/api/v1/x",
         ph,
         {},
         {},
         "GET",
         "/api/v1/x",
         {kReal}},
        {"saved URL with a path, outside it",
         "{}/api",
         "GET",
         "{}/apix/v1/x",
         ph,
         {},
         "refused: OtherHost"},
        {"all trailing slashes of the saved URL go",
         "{}//",
         "GET",
         "{}/v1/sandboxes",
         ph,
         {},
         {},
         "GET",
         "/v1/sandboxes",
         {kReal}},
        // The key follows the path as it goes out, dot segments resolved.
        {"dot segments leave /v1/", "{}", "GET", "{}/v1/../x", ph, {}, {}, "GET", "/x", {}},
        {"encoded dot segments leave /v1/",
         "{}",
         "GET",
         "{}/v1/a/%2e%2E/../x",
         ph,
         {},
         {},
         "GET",
         "/x",
         {}},
        {"dot segments inside /v1/",
         "{}",
         "GET",
         "{}/v1/a/../b",
         ph,
         {},
         {},
         "GET",
         "/v1/b",
         {kReal}},
        {"empty body is a body",
         "{}",
         "POST",
         "{}/v1/sandboxes",
         {},
         "",
         {},
         "POST",
         "/v1/sandboxes",
         {},
         ""},
        {"no body",
         "{}",
         "POST",
         "{}/v1/sandboxes",
         {},
         std::nullopt,
         {},
         "POST",
         "/v1/sandboxes",
         {},
         std::nullopt},
        {"binary body",
         "{}",
         "PUT",
         "{}/v1/sandboxes",
         {},
         "AP8A",
         {},
         "PUT",
         "/v1/sandboxes",
         {},
         std::string("\x00\xff\x00", 3)},
        {"three symbols without padding",
         "{}",
         "POST",
         "{}/v1/x",
         {},
         "QUJ",
         "body: Invalid padding"},
        {"white space in body",
         "{}",
         "POST",
         "{}/v1/x",
         {},
         "QU J",
         "body: Invalid symbol 32, offset 2."},
        {"lone last symbol", "{}", "POST", "{}/v1/x", {}, "QUJDR", "body: Invalid input length: 5"},
        {"non-zero trailing bits",
         "{}",
         "POST",
         "{}/v1/x",
         {},
         "QR==",
         "body: Invalid last symbol 82, offset 1."},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app per case, so no state carries over between cases.
        auto app = make_app(fill(c.saved, base));
        Recorder rec;
        Answer answer;
        // The server's request list is shared across cases; counting from here isolates this
        // case's request.
        const size_t before = server.received().size();
        // Every case uses id 7; the body is base64 text, decoded before sending, as the binary
        // case's bytes show.
        ApiRequest req{7, c.method, fill(c.url, base), c.headers, c.body};
        api_fetch(*app, req, rec.channel(), answer.callback());
        ASSERT_TRUE(answer.wait());
        // A refusal also resolves the answer without a rejection; its error goes out on the
        // channel instead.
        EXPECT_FALSE(answer.rejection());
        {
            // Once the answer arrives the request is no longer tracked, whether it was refused or
            // admitted.
            std::lock_guard lk(app->inflight_mutex);
            EXPECT_TRUE(app->inflight.empty());
        }
        const auto msgs = rec.messages();
        if (c.refused) {
            // A refusal is exactly one error message, naming the refusal kind or the body
            // decoder's error.
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(rec.texts()[0], to_compact(Json{{"kind", "error"}, {"message", *c.refused}}));
            EXPECT_EQ(server.received().size(), before);
            continue;
        }
        // An admitted case produces exactly one request at the server.
        ASSERT_EQ(server.received().size(), before + 1);
        const Received got = server.received().back();
        EXPECT_EQ(got.method, c.sent_method);
        EXPECT_EQ(got.target, c.sent_target);
        EXPECT_EQ(got.values("authorization"), c.sent_authorization);
        // Whatever Host headers the case sent, the server sees exactly one, naming the saved base.
        EXPECT_EQ(got.values("host"), std::vector<std::string>{"127.0.0.1:" + port});
        // An empty body and no body stay distinct: a POST with "" sends an empty body, one with
        // nullopt sends none.
        EXPECT_EQ(got.body, c.sent_body);
        // Head comes first and end comes last; what lies between is not checked.
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ(msgs.front()["kind"], "head");
        EXPECT_EQ(msgs.front()["status"], 200);
        EXPECT_EQ(msgs.back(), Json({{"kind", "end"}}));
    }
}

// With no saved URL the callback rejects with a fixed text and the channel stays silent.
TEST(ProxyAdmission, NoSavedConnectionFailsAndSendsNothing) {
    auto app = make_app(std::nullopt);
    Recorder rec;
    Answer answer;
    api_fetch(*app, ApiRequest{1, "GET", "http://127.0.0.1:1/v1/x", {}, {}}, rec.channel(),
              answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.rejection(), "quarnvale is not running yet");
    EXPECT_TRUE(rec.texts().empty());
}

TEST(ProxyAdmission, AbortOfUnknownOrRefusedIdDoesNothing) {
    auto app = make_app("http://127.0.0.1:1");
    Recorder rec;
    Answer answer;
    // TRACE is refused at once, so id 5 is already finished before the abort; id 99 was never
    // used.
    api_fetch(*app, ApiRequest{5, "TRACE", "http://127.0.0.1:1/v1/x", {}, {}}, rec.channel(),
              answer.callback());
    ASSERT_TRUE(answer.wait());
    api_abort(*app, 5);
    api_abort(*app, 99);
    // Still the one refusal message and one answer call: aborting a finished or unknown id adds
    // neither.
    EXPECT_EQ(rec.texts().size(), 1u);
    EXPECT_EQ(answer.count(), 1);
}

}  // namespace
}  // namespace qv::testing
