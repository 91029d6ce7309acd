// A library that starts children a way the program does not cover: the spawn checks must name it.
#include <wordexp.h>

extern "C" int qv_fixture_expand(const char* words) {
    wordexp_t found{};
    const int rc = ::wordexp(words, &found, WRDE_NOCMD);
    if (rc == 0) ::wordfree(&found);
    return rc;
}
