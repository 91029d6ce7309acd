// Reading the header lines libcurl hands over for one transfer: each head's status line and
// fields, and what to do at the line that ends a head. libcurl reads the same lines itself and acts
// on its own reading; where the two could differ, the answer is refused.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/http_framing.h"

namespace qv::http_head {

// A header name must be a token: visible ASCII without separators.
bool is_token(std::string_view s);

class HeadLines {
  public:
    enum class Step {
        More,     // go on reading
        Refused,  // end the transfer: `refusal` says why
        Final,    // the final head of the answer ended, and goes to the caller
    };

    // A request goes out again from the start: nothing read so far counts.
    void restart();
    // A request went out: the head of its answer comes next.
    void begin_answer() { part_ = Part::StatusLine; }
    // One line as libcurl hands it over (line end included). An answer that would not be reused
    // soundly has its connection closed after it; a redirect that will be followed is no final
    // head.
    Step read(CURL* easy, std::string_view line, std::string_view method, bool follow_redirects);

    const StatusLine& status() const { return status_; }
    HeaderPairs take_headers() { return std::move(headers_); }
    // The last final head came to its end.
    bool whole() const { return whole_; }
    // Why the answer was refused at its head.
    const std::optional<std::string>& refusal() const { return refusal_; }

  private:
    enum class Part {
        StatusLine,  // a request went out, or an interim answer ended: a head begins
        Fields,      // its fields, up to the line that ends it
        Over,  // the final head of the request ended: header lines now are its body's trailers
    };
    Step end_head(CURL* easy, std::string_view line, std::string_view method,
                  bool follow_redirects);

    StatusLine status_;
    HeaderPairs headers_;
    Part part_ = Part::StatusLine;
    bool whole_ = false;
    bool line_left_out_ = false;  // the last header line was not a header: its folded lines go too
    std::optional<std::string> refusal_;
};

}  // namespace qv::http_head
