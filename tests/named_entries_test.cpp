// Names that are no readable file (missing, a pattern that matched nothing, an open that failed
// with a reason, an empty listed name) as the delivering side tells them: the message on
// standard error in file order, the verdict and the status of a check, text and JSON alike,
// at every lane count.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "app/run/file_pipeline.h"
#include "app/run/work_pipeline.h"
#include "stream/memory_file_system.h"
#include "writer_files.h"

namespace {

struct Printed {
    std::string out;
    std::string err;
    int status = -1;
};

Printed deliver(const std::vector<FileEntry>& entries, RunOptions options, unsigned lanes) {
    MemoryFileSystem files;
    files.addFile("ok.qva", writerfiles::v7File(30, 1, nullptr));
    Printed p;
    const auto out = std::make_unique<Output>(&p.out);
    const auto err = std::make_unique<Output>(&p.err);
    FileListSource source(entries);
    const ReportSettings settings;
    FilePipeline pipeline(files, source, settings, options, *out, nullptr, nullptr);
    pipeline.tellNames(err.get());
    runPipeline(pipeline, lanes);
    if (options.check) out->write(pipeline.summary());
    p.status = checkStatus(pipeline.tally());
    out->flush();
    err->flush();
    return p;
}

FileEntry entry(const char* name, FileEntry::Kind kind, int error = 0) {
    FileEntry e{name, name};
    e.kind = kind;
    e.error = error;
    return e;
}

const std::vector<FileEntry> kEntries = {
    entry("gone.qva", FileEntry::kMissing, ENOENT),
    entry("ok.qva", FileEntry::kFile),
    entry("*.none", FileEntry::kNoMatch),
    entry("locked\n.qva", FileEntry::kOpenFailed, EACCES),
    entry("", FileEntry::kEmptyName),
    entry("dir.qva", FileEntry::kOpenFailed),
};

const char kMessages[] =
    "qvabits: gone.qva: No such file or directory\n"
    "qvabits: *.none: no matching file\n"
    "qvabits: locked?.qva: Permission denied\n"
    "qvabits: : invalid zero-length file name\n";

TEST(NamedEntries, ToldInFileOrderWithTheirVerdicts) {
    for (unsigned lanes : {1u, 3u}) {
        SCOPED_TRACE(lanes);
        RunOptions check;
        check.check = true;
        const Printed c = deliver(kEntries, check, lanes);
        EXPECT_EQ(c.err, kMessages);
        EXPECT_EQ(c.out,
                  "gone.qva: file open failed\n"
                  "ok.qva: ok\n"
                  "locked?.qva: file open failed\n"
                  "dir.qva: file open failed\n"
                  "5 files: 1 ok, 0 broken, 0 unrecognized, 4 unreadable\n");
        EXPECT_EQ(c.status, 1);

        // A pattern that matched nothing fails a check of files that are all sound.
        const Printed n = deliver({kEntries[1], kEntries[2]}, check, lanes);
        EXPECT_EQ(n.out, "ok.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n");
        EXPECT_EQ(n.status, 1);

        check.json = true;
        const Printed j = deliver(kEntries, check, lanes);
        EXPECT_EQ(j.err, kMessages);
        EXPECT_EQ(j.out,
                  "{\"type\":\"verdict\",\"file\":\"gone.qva\",\"verdict\":\"unreadable\","
                  "\"frames\":0,\"reason\":\"No such file or directory\"}\n"
                  "{\"type\":\"verdict\",\"file\":\"ok.qva\",\"verdict\":\"ok\",\"frames\":30}\n"
                  "{\"type\":\"verdict\",\"file\":\"locked\\n.qva\",\"verdict\":\"unreadable\","
                  "\"frames\":0,\"reason\":\"Permission denied\"}\n"
                  "{\"type\":\"verdict\",\"file\":\"dir.qva\",\"verdict\":\"unreadable\","
                  "\"frames\":0,\"reason\":\"file open failed\"}\n"
                  "{\"type\":\"summary\",\"files\":5,\"ok\":1,\"broken\":0,\"unrecognized\":0,"
                  "\"unreadable\":4}\n");

        // The report shows nothing of a missing name, but an open that failed.
        const Printed r = deliver(kEntries, RunOptions{}, lanes);
        EXPECT_EQ(r.err, kMessages);
        EXPECT_EQ(r.out.find("gone"), std::string::npos);
        EXPECT_NE(r.out.find("ok.qva:\n"), std::string::npos);
        EXPECT_EQ(r.out.substr(r.out.find("locked")),
                  "locked?.qva: file open failed\n\ndir.qva: file open failed\n\n");
    }
}

}  // namespace
