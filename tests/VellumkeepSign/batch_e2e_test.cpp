// Signing many documents in one run through the real VellumkeepSign binary (/batch), with the
// local PKI and timestamp server: every output valid in pdfsig and OpenSSL, the revocation
// data fetched once for the run, the bad documents of a mixed list reported and left as they
// were, refusals that concern the whole run touching nothing, and an interrupted run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"
#include "support/testtsa.h"

namespace fs = std::filesystem;
using vktest::readFileText;
using vktest::runProcess;
using vktest::TestPki;
using vktest::writeFileText;

namespace {

const std::string kSample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";

// A home whose store holds a signer of the test PKI, an NSS database trusting the test root,
// and a folder for the documents.
class BatchSetup {
public:
    explicit BatchSetup(const std::string& signer = "signer")
        : pki(TestPki::shared()), scratch("vk-batch"), dir(scratch.str()) {
        home = dir + "/home";
        for (const char* folder : {"/store/My", "/store/CA", "/store/Root"})
            fs::create_directories(home + folder);
        pki.fillStore(home + "/store", signer);
        thumbprint = pki.thumbprint(signer);
        nss = dir + "/nss";
        fs::create_directories(nss);
        vktest::makeNssDb(nss, pki.cert("root"));
        docs = dir + "/docs";
        fs::create_directories(docs);
    }

    // count copies of the sample, docs/doc-<i>.pdf.
    std::vector<std::string> copies(int count) const {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(docs + "/doc-" + std::to_string(i) + ".pdf");
            fs::copy_file(kSample, paths.back(), fs::copy_options::overwrite_existing);
        }
        return paths;
    }

    std::string writeList(const std::vector<std::string>& paths) const {
        std::string text = "# documents of the test\n";
        for (const auto& path : paths)
            text += path + "\n";
        const std::string list = dir + "/list.txt";
        writeFileText(list, text);
        return list;
    }

    std::vector<std::string> argv(const std::string& list,
                                  const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {VK_SIGN_BIN, "/batch", list, "/sha1", thumbprint};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    vktest::ProcessResult batch(const std::string& list,
                                const std::vector<std::string>& extra = {}) const {
        return runProcess(argv(list, extra), {{"VELLUMKEEP_HOME", home}});
    }

    vktest::ProcessResult single(const std::string& file,
                                 const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {VK_SIGN_BIN, "/f", file, "/sha1", thumbprint};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(args, {{"VELLUMKEEP_HOME", home}});
    }

    std::string pdfsig(const std::string& file) const {
        auto r = runProcess({"/usr/bin/pdfsig", "-nssdir", "sql:" + nss, "-no-ocsp", file});
        return r.out + r.err;
    }

    // OpenSSL verifies the last signature's CMS over its signed ranges with the test root.
    bool cmsVerifies(const std::string& file) const {
        std::string why;
        return vktest::cmsVerifies(file, pki.cert("root"), dir, why);
    }

    // Files the replacements left in the documents' folder besides the documents.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(docs))
            if (entry.path().filename().string().find("vellumkeep-unfinished") != std::string::npos)
                names.push_back(entry.path().filename().string());
        return names;
    }

    // What the PKI's server was asked since `from` (a length of its log).
    std::string requestsSince(size_t from) const { return pki.requestLog().substr(from); }

    TestPki& pki;
    vktest::TempDir scratch;
    std::string dir, home, nss, docs, thumbprint;
};

size_t countLines(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

std::string okLines(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths)
        text += "OK\t" + path + "\n";
    return text;
}

// 200 documents with timestamps: all signed, each valid in pdfsig and OpenSSL with its own
// timestamp, and the OCSP responder and CRL server asked no more than by one single run.
TEST(Batch, SignsEveryDocumentWithOneRevocationFetch) {
    BatchSetup setup;
    vktest::TestTsa tsa;
    // What one single run asks the PKI's server.
    const std::vector<std::string> one = setup.copies(1);
    size_t mark = setup.pki.requestLog().size();
    ASSERT_EQ(setup.single(one[0], {"/timestamp-url", tsa.url()}).out, "Success\n");
    const std::string singleRun = setup.requestsSince(mark);
    ASSERT_GE(countLines(singleRun, " /ocsp"), 1u) << singleRun;

    const std::vector<std::string> paths = setup.copies(200);
    mark = setup.pki.requestLog().size();
    const auto run = setup.batch(setup.writeList(paths), {"/timestamp-url", tsa.url()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, okLines(paths) + "Signed 200 of 200 documents\n");
    EXPECT_EQ(run.err, ""); // no progress when standard error is no terminal
    EXPECT_EQ(setup.requestsSince(mark), singleRun);

    // The timestamp token attribute (id-aa-timeStampToken) in every signature.
    const std::string timestampOid("\x06\x0B\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x0E", 13);
    for (const auto& path : paths) {
        const std::string report = setup.pdfsig(path);
        EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << path << report;
        EXPECT_TRUE(setup.cmsVerifies(path)) << path;
        const auto cms = vktest::signedParts(path).cms;
        EXPECT_NE(std::string(cms.begin(), cms.end()).find(timestampOid), std::string::npos)
            << path;
    }
    EXPECT_TRUE(setup.leftovers().empty());
}

// A list of good and bad documents: the bad ones reported with the first line of their
// message and left byte for byte as they were, the others signed (an already signed one
// incrementally), exit code 1.
TEST(Batch, MixedListReportsTheBadOnesAndLeavesThemUntouched) {
    BatchSetup setup;
    const std::vector<std::string> good = setup.copies(2);
    const std::string missing = setup.docs + "/missing.pdf";
    const std::string damaged = setup.docs + "/damaged.pdf";
    writeFileText(damaged, "%PDF-1.7\n% nothing but a header and a comment\n%%EOF\n");
    const std::string restricted = setup.docs + "/restricted.pdf";
    ASSERT_EQ(runProcess({"/usr/bin/qpdf", kSample, "--encrypt", "", "owner", "128", "--use-aes=y",
                          "--form=n", "--modify-other=n", "--annotate=n", "--", restricted})
                  .exitCode,
              0);
    const std::string signedBefore = setup.docs + "/signed-before.pdf";
    fs::copy_file(kSample, signedBefore);
    ASSERT_EQ(setup.single(signedBefore).out, "Success\n");
    // The first line a single run prints for the restricted document.
    fs::copy_file(restricted, setup.dir + "/restricted-copy.pdf");
    const std::string restrictedLine = setup.single(setup.dir + "/restricted-copy.pdf").out;
    ASSERT_NE(restrictedLine.find("Cannot enter password (the document's permissions do not "
                                  "allow adding a signature)"),
              std::string::npos);
    const std::string earlier = readFileText(signedBefore);
    const std::string damagedBytes = readFileText(damaged);
    const std::string restrictedBytes = readFileText(restricted);

    const auto run = setup.batch(
        setup.writeList({good[0], missing, damaged, restricted, signedBefore, good[1]}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "OK\t" + good[0] + "\n" +                                               //
                           "FAILED\t" + missing + "\tCould not open file: " + missing + "\n" + //
                           "FAILED\t" + damaged + "\tCould not open file: " + damaged + "\n" + //
                           "FAILED\t" + restricted + "\t" +
                           restrictedLine.substr(0, restrictedLine.find('\n') + 1) + "OK\t" +
                           signedBefore + "\n" +     //
                           "OK\t" + good[1] + "\n" + //
                           "Signed 3 of 6 documents\n");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(readFileText(damaged) == damagedBytes);
    EXPECT_TRUE(readFileText(restricted) == restrictedBytes);
    const std::string after = readFileText(signedBefore);
    EXPECT_EQ(after.compare(0, earlier.size(), earlier), 0) << "earlier bytes changed";
    const std::string report = setup.pdfsig(signedBefore);
    EXPECT_EQ(countLines(report, "Signature is Valid."), 2u) << report;
    for (const auto& path : good)
        EXPECT_NE(setup.pdfsig(path).find("Signature is Valid."), std::string::npos) << path;
    EXPECT_TRUE(setup.leftovers().empty());
}

// The settings file is read once for the run: an unknown hashAlgo warns once, not once per
// document, and what it selects (SHA-1) reaches every document all the same.
TEST(Batch, SettingsReadOnceForTheWholeRun) {
    BatchSetup setup;
    writeFileText(setup.home + "/registry", "[Software\\Vellumkeep]\nhashAlgo=SHA-256\n");
    const std::vector<std::string> paths = setup.copies(4);
    const auto run = setup.batch(setup.writeList(paths), {"/jobs", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, okLines(paths) + "Signed 4 of 4 documents\n");
    EXPECT_EQ(run.err, "unknown hashAlgo 'SHA-256': using sha1 as the setting specifies\n");
    for (const auto& path : paths) {
        const std::string report = setup.pdfsig(path);
        EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << path << report;
        EXPECT_NE(report.find("Hash Algorithm: SHA1"), std::string::npos) << path << report;
    }
}

// What concerns the whole run is refused before any document is touched, with the message
// a single run would print.
TEST(Batch, RunWideRefusalsTouchNothing) {
    BatchSetup setup;
    BatchSetup revoked("revoked");
    const std::vector<std::string> paths = setup.copies(2);
    const std::string list = setup.writeList(paths);
    const std::string revokedList = revoked.writeList(paths);
    const std::string commentsOnly = setup.dir + "/comments.txt";
    writeFileText(commentsOnly, "# nothing to sign today\n\n");
    const std::string original = readFileText(paths[0]);

    const struct {
        const char* label;
        std::vector<std::string> argv;
        std::string output; // the whole output, or its beginning when it ends in "..."
    } cases[] = {
        {"with /f", setup.argv(list, {"/f", paths[0]}), "give either /f or /batch, not both\n"},
        {"no document in the list", setup.argv(commentsOnly),
         "The list " + commentsOnly + " names no document; nothing was signed\n"},
        {"list missing", setup.argv(setup.dir + "/nolist.txt"),
         "Could not read the list " + setup.dir + "/nolist.txt: No such file or directory\n"},
        {"list is a folder", setup.argv(setup.docs),
         "Could not read the list " + setup.docs + ": it is a folder, not a file\n"},
        {"bad /jobs", setup.argv(list, {"/jobs", "0"}),
         "invalid value for /jobs: 0 (the number of documents signed at once, from 1)\n"},
        {"list and passphrase both on standard input", setup.argv("-", {"/pass-from", "stdin"}),
         "the list and a password cannot both come from standard input: give the password "
         "with env:, file: or fd:\n"},
        {"unknown certificate",
         {VK_SIGN_BIN, "/batch", list, "/sha1", "00112233445566778899AABBCCDDEEFF00112233"},
         "..."},
        {"revoked certificate", revoked.argv(revokedList), "..."},
    };
    for (const auto& c : cases) {
        const std::string& home =
            std::string(c.label) == "revoked certificate" ? revoked.home : setup.home;
        const auto run = runProcess(c.argv, {{"VELLUMKEEP_HOME", home}});
        EXPECT_EQ(run.exitCode, 1) << c.label;
        if (c.output != "...") {
            EXPECT_EQ(run.out, c.output) << c.label;
        }
        EXPECT_EQ(run.out.find("OK\t"), std::string::npos) << c.label << run.out;
        EXPECT_EQ(run.out.find("Signed "), std::string::npos) << c.label << run.out;
        EXPECT_TRUE(readFileText(paths[0]) == original) << c.label;
    }
    // The run-wide refusals are the single run's messages (without the wrapper a single run
    // puts around a refusal that comes when the signature is added).
    const auto unknown = runProcess(cases[6].argv, {{"VELLUMKEEP_HOME", setup.home}});
    const auto unknownSingle = runProcess(
        {VK_SIGN_BIN, "/f", paths[0], "/sha1", "00112233445566778899AABBCCDDEEFF00112233"},
        {{"VELLUMKEEP_HOME", setup.home}});
    EXPECT_EQ(unknown.out, unknownSingle.out);
    EXPECT_NE(unknown.out.find("CertFindCertificateInStore - could not find certificate"),
              std::string::npos);
    const auto revokedRun = revoked.batch(revokedList);
    const std::string revokedSingle = revoked.single(paths[0]).out;
    EXPECT_TRUE(revokedSingle.ends_with(revokedRun.out)) << revokedSingle << revokedRun.out;
    EXPECT_NE(revokedRun.out.find("status 80092010"), std::string::npos) << revokedRun.out;
    EXPECT_TRUE(readFileText(paths[1]) == original);
}

// The list from standard input, and revocation evidence that lapses during the run: fetched
// again before the next document (the responder's answers here are current for a minute,
// which the run counts as lapsed at once).
TEST(Batch, ListFromStandardInputAndLapsedRevocationFetchedAgain) {
    BatchSetup setup;
    const std::vector<std::string> paths = setup.copies(3);
    const std::string list = setup.writeList(paths);
    setup.pki.setOcspMode("short");
    const size_t mark = setup.pki.requestLog().size();
    std::string command = "exec";
    for (const auto& arg : setup.argv("-"))
        command += " '" + arg + "'";
    const auto run = runProcess({"/bin/sh", "-c", command + " < '" + list + "'"},
                                {{"VELLUMKEEP_HOME", setup.home}});
    setup.pki.setOcspMode("");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, okLines(paths) + "Signed 3 of 3 documents\n");
    // One fetch for the run, one more before each document.
    EXPECT_EQ(countLines(setup.requestsSince(mark), " /ocsp"), 4u) << setup.requestsSince(mark);
    for (const auto& path : paths)
        EXPECT_TRUE(setup.cmsVerifies(path)) << path;
}

// Ctrl-C in the middle of a batch: every document is either signed and valid or exactly as it
// was, and no temporary file is left behind.
TEST(Batch, InterruptLeavesEveryDocumentSignedOrUntouched) {
    BatchSetup setup;
    vktest::TestTsa tsa;
    const std::vector<std::string> paths = setup.copies(40);
    const std::string original = readFileText(paths[0]);
    const std::string output = setup.dir + "/out.txt";
    const std::vector<std::string> args =
        setup.argv(setup.writeList(paths), {"/timestamp-url", tsa.url(), "/jobs", "2"});
    writeFileText(output, "");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND);
        ::dup2(fd, STDOUT_FILENO);
        ::setenv("VELLUMKEEP_HOME", setup.home.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Interrupted once the first documents are signed.
    for (int i = 0; i < 600 && readFileText(output).find("OK\t" + paths[1]) == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string printed = readFileText(output);
    ASSERT_NE(printed.find("OK\t" + paths[1]), std::string::npos) << printed;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << printed;
    size_t signedCount = 0;
    for (const auto& path : paths) {
        if (readFileText(path) == original)
            continue;
        ++signedCount;
        EXPECT_TRUE(setup.cmsVerifies(path)) << path;
    }
    EXPECT_GE(signedCount, 2u);
    EXPECT_LT(signedCount, paths.size());
    EXPECT_TRUE(setup.leftovers().empty()) << setup.leftovers().front();
}

} // namespace
