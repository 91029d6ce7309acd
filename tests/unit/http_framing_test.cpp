/*
 * Checks judge_framing, which takes a request method, a status line and the answer's header
 * fields. From them it decides how the answer's body is delimited and whether the connection can
 * carry another request, or it refuses the answer with a reason. The loop runs every table row
 * under a trace of the row's name, so a failure points at its row.
 */
#include "base/http_framing.h"

#include <gtest/gtest.h>

namespace qv::http_head {
namespace {

TEST(HttpFraming, WhereAnAnswersBodyEnds) {
    using enum BodyFraming;
    struct Case {
        const char* name;
        const char* method;
        StatusLine status;
        HeaderPairs headers;
        BodyFraming body;
        bool reusable;
        // Defaults to false, so only rows that expect a refusal give a seventh value; for those
        // rows, body and reusable are not compared.
        bool refused = false;
    };
    // Most rows share this HTTP/1.1 200 status line; rows that need another version or code write
    // their own.
    const StatusLine ok{"HTTP/1.1", 200};
    const Case cases[] = {
        {"a length", "GET", ok, {{"content-length", "2"}}, Length, true},
        {"neither length nor coding", "GET", ok, {}, UntilClose, false},
        {"HTTP/2 without a length", "GET", {"HTTP/2", 200}, {}, Stream, true},
        {"an interim answer", "GET", {"HTTP/1.1", 103}, {}, Interim, true},
        {"no body after HEAD", "HEAD", ok, {{"content-length", "5"}}, None, false},
        {"no body in a 204", "DELETE", {"HTTP/1.1", 204}, {}, None, false},
        {"chunked", "GET", ok, {{"transfer-encoding", "chunked"}}, Chunked, true},
        {"identity, then chunked",
         "GET",
         ok,
         {{"transfer-encoding", "identity, chunked"}},
         Chunked,
         true},
        // libcurl reads the chunks and stops at the last one; the connection goes with the answer.
        {"chunked, then identity",
         "GET",
         ok,
         {{"transfer-encoding", "chunked, identity"}},
         Chunked,
         false},
        {"chunked, then identity in a field of its own",
         "GET",
         ok,
         {{"transfer-encoding", "chunked"}, {"transfer-encoding", "identity"}},
         Chunked,
         false},
        {"identity alone", "GET", ok, {{"transfer-encoding", "identity"}}, UntilClose, false},
        {"chunked beside a length",
         "GET",
         ok,
         {{"content-length", "2"}, {"transfer-encoding", "chunked"}},
         Chunked,
         false},
        {"chunked in HTTP/1.0",
         "GET",
         {"HTTP/1.0", 200},
         {{"transfer-encoding", "chunked"}},
         Chunked,
         false},
        {"a coding not asked for",
         "GET",
         ok,
         {{"transfer-encoding", "gzip, chunked"}},
         None,
         false,
         true},
        {"an unasked switch of protocols", "GET", {"HTTP/1.1", 101}, {}, None, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Framing f = judge_framing(c.method, c.status, c.headers);
        // Streams the refusal text, or an empty string when there is none, so an unexpected
        // refusal shows its reason in the failure.
        EXPECT_EQ(f.refusal.has_value(), c.refused) << f.refusal.value_or("");
        // A refused answer has no framing worth comparing, so body and reusable are skipped for
        // it.
        if (c.refused) continue;
        EXPECT_EQ(f.body, c.body);
        EXPECT_EQ(f.reusable, c.reusable);
    }
}

}  // namespace
}  // namespace qv::http_head
