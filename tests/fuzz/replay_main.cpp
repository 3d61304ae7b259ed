/*
 * replay_main.cpp - runs a fuzz target over files without libFuzzer.
 *
 * Built with the ordinary compiler into a program per target, it feeds every file named
 * on the command line (a folder: every file in it) to the target once; a target that
 * finds a fault aborts. The test suite uses it to replay the committed corpora in every
 * build, the sanitizer build included.
 */
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

static int replayFile(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<std::uint8_t> data;
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    std::fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

int main(int argc, char **argv)
{
    int files = 0, errors = 0;
    for (int a = 1; a < argc; ++a) {
        struct stat st;
        if (stat(argv[a], &st) != 0) {
            std::fprintf(stderr, "replay: no such file or folder %s\n", argv[a]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            errors += replayFile(argv[a]);
            ++files;
            continue;
        }
        DIR *d = opendir(argv[a]);
        while (dirent *e = readdir(d)) {
            std::string path = std::string(argv[a]) + "/" + e->d_name;
            if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                errors += replayFile(path);
                ++files;
            }
        }
        closedir(d);
    }
    std::printf("replay: %d inputs\n", files);
    return errors != 0 || files == 0 ? 1 : 0;
}
