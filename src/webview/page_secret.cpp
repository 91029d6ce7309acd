// The page load's secret: handed once to the bridge at document start, and required at the end of
// every call, so only our bridge's calls are answered.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/sha256.h"
#include "webview/internal.h"

namespace qv::webview {

namespace {

constexpr size_t kSecretBytes = 32;

}  // namespace

// Empty when no random bytes could be had: then no call is answered at all.
std::string fresh_secret() {
    unsigned char bytes[kSecretBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return to_hex(bytes, sizeof bytes);
}

// Hands the page load's secret to the first one who asks: the bridge, which asks at document
// start in the top frame, before any script of the page runs or any subframe exists. Whoever
// asks after it gets null.
gboolean on_secret_request(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
    const bool give = !rt->secret_taken && rt->main_view && page_is_ours(rt->main_view) &&
                      !rt->page_secret.empty();
    rt->secret_taken = true;
    JSCContext* context = jsc_value_get_context(value);
    GRef<JSCValue> answer =
        GRef<JSCValue>::adopt(give ? jsc_value_new_string(context, rt->page_secret.c_str())
                                   : jsc_value_new_null(context));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Takes the page load's secret off the end of a call's text; false when it is not there, and
// then the call came from somewhere other than our bridge (a subframe, say) and gets no answer.
bool take_page_secret(std::string& text) {
    const std::string& secret = rt->page_secret;
    if (secret.empty() || text.size() < secret.size()) return false;
    const char* tail = text.data() + text.size() - secret.size();
    if (CRYPTO_memcmp(tail, secret.data(), secret.size()) != 0) return false;
    text.resize(text.size() - secret.size());
    return true;
}

}  // namespace qv::webview
