#include <cstdio>
#include <string>

#include "app/file_driver.h"
#include "app/options.h"
#include "app/pattern.h"
#include "app/priority.h"

int main(int argc, char** argv) {
    static char outputBuffer[1 << 16];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    if (argc < 2) {
        fputs(usageText, stdout);
        fflush(stdout);
        return 0;
    }
    const ReportSettings settings = parseOptions(argc, argv);
    lowerPriorityToIdle();
    for (int i = 1; i < argc; ++i) {
        if (!isPatternArgument(argv, i)) continue;
        expandPattern(argv[i], [&](const std::string& path, const std::string& name) {
            processFile(path, name, settings, stdout);
        });
    }
    fflush(stdout);
    return 0;
}
