/*
 * Checks read_api_request. It accepts a request as an object whose members come in any order, with
 * unknown members ignored, or as a five-element array in the order id, method, url, headers, body.
 * It reports the first defect with a fixed message. The last test pins the compact text of each
 * event from api_event_json.
 */
#include <gtest/gtest.h>

#include "api/proxy.h"

namespace qv {
namespace {

TEST(ProxyRequest, ReadsObjectAndArrayForms) {
    auto a = read_api_request(Json::parse(
        R"({"extra":1,"headers":[["a","1"],["a","2"]],"url":"http://h/v1/x","method":"get","id":18446744073709551615})"));
    ASSERT_TRUE(a) << a.error();
    // The largest u64 id is kept intact, the method is kept as sent in lowercase, and repeated
    // header names keep both pairs in order.
    EXPECT_EQ(a->id, UINT64_MAX);
    EXPECT_EQ(a->method, "get");
    EXPECT_EQ(a->headers, (HeaderPairs{{"a", "1"}, {"a", "2"}}));
    EXPECT_FALSE(a->body);

    auto b = read_api_request(Json::parse(R"([3,"POST","http://h/",[],""])"));
    ASSERT_TRUE(b) << b.error();
    // In the array form, an empty string body stays an empty body, while a null body is absent.
    EXPECT_EQ(b->body, "");
    auto c = read_api_request(
        Json::parse(R"({"id":0,"method":"GET","url":"u","headers":[],"body":null})"));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->body);
}

TEST(ProxyRequest, ReaderMessages) {
    // Whole numbers written with an exponent are refused as floating point even when their value
    // fits, and the message shows 1e3 as 1000.0. An array shorter or longer than five elements is
    // refused by its length.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"method":"GET","headers":[]})", "missing field `id`"},
        {R"({"id":1,"headers":[],"method":"GET"})", "missing field `url`"},
        {R"({"id":1,"method":"GET","url":"u"})", "missing field `headers`"},
        {R"({"url":5})", "invalid type: integer `5`, expected a string"},
        {R"({"id":-1,"method":"GET","url":"u","headers":[]})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":1.5,"method":"GET","url":"u","headers":[]})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":1e3,"method":"GET","url":"u","headers":[]})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"id":"1","method":"GET","url":"u","headers":[]})",
         "invalid type: string \"1\", expected u64"},
        {R"({"id":1,"method":"GET","url":"u","headers":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"id":1,"method":"GET","url":"u","headers":[["a","b","c"]]})",
         "invalid length 3, expected a tuple of size 2"},
        {R"({"id":1,"method":"GET","url":"u","headers":["a"]})",
         "invalid type: string \"a\", expected a tuple of size 2"},
        {R"({"id":1,"method":"GET","url":"u","headers":[["a",1]]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"id":1,"method":"GET","url":"u","headers":[],"body":true})",
         "invalid type: boolean `true`, expected a string"},
        {R"([1,"GET","u"])", "invalid length 3, expected struct ApiRequest with 5 elements"},
        {R"([1,"GET","u",[]])", "invalid length 4, expected struct ApiRequest with 5 elements"},
        {R"([1,"GET","u",[],null,6])", "invalid length 6, expected fewer elements in array"},
        {R"("text")", "invalid type: string \"text\", expected struct ApiRequest"},
        {R"(null)", "invalid type: null, expected struct ApiRequest"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read_api_request(Json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}

TEST(ProxyRequest, EventWireForm) {
    const std::pair<ApiEvent, const char*> cases[] = {
        {ApiHead{204, {}}, R"({"kind":"head","status":204,"headers":[]})"},
        {ApiChunk{"e30="}, R"({"kind":"chunk","data":"e30="})"},
        {ApiEnd{}, R"({"kind":"end"})"},
        {ApiError{"refused: \"x\"\\\n"}, R"({"kind":"error","message":"refused: \"x\"\\\n"})"},
    };
    // Backslashes, quotes and newlines in a message come out escaped, just as the input literal
    // wrote them.
    for (const auto& [event, text] : cases) EXPECT_EQ(to_compact(api_event_json(event)), text);
}

}  // namespace
}  // namespace qv
