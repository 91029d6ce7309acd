// A program that loads the fixture library at start; the binding check is run on it, never the
// program itself.
extern "C" int qv_fixture_expand(const char* words);

int main(int argc, char** argv) { return argc > 1 ? qv_fixture_expand(argv[1]) : 0; }
