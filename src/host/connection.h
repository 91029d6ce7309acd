#pragma once

#include <string>

namespace qv {

// The server's client credentials as read from its client.json.
struct Connection {
    std::string url;  // base URL of the server API
    std::string key;  // bearer key
};

}  // namespace qv
