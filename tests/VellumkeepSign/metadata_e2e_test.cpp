// The document's metadata through the real VellumkeepSign binary: the XMP packet keeps every
// property but those a save owns (compared with exiftool), and the signer's folders never
// reach the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"

namespace fs = std::filesystem;
using vktest::readFileText;
using vktest::runProcess;

namespace {

const std::string kBanner = "Vellumkeep " VK_VERSION;

class MetadataSigning : public ::testing::Test {
protected:
    MetadataSigning() : pki(vktest::TestPki::shared()), dir(scratch.str()) {
        home = dir + "/home";
        pki.fillStore(home + "/store", "signer");
        nss = dir + "/nss";
        fs::create_directories(nss);
        vktest::makeNssDb(nss, pki.cert("root"));
    }

    vktest::ProcessResult sign(const std::string& file, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", file, "/sha1",
                                         pki.thumbprint("signer")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv, {{"VELLUMKEEP_HOME", home}});
    }

    std::string pdfsig(const std::string& file) {
        const auto r = runProcess({"/usr/bin/pdfsig", "-nssdir", "sql:" + nss, "-no-ocsp", file});
        return r.out + r.err;
    }

    vktest::TestPki& pki;
    vktest::TempDir scratch{"vk-meta"};
    std::string dir, home, nss;
};

// A one-page document with the packet as its catalog's /Metadata and info as its /Info.
std::string documentWith(const std::string& info, const std::string& packet) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R" + std::string(packet.empty() ? "" : " /Metadata 5 0 R") +
            " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
        info,
    };
    if (!packet.empty())
        objects.push_back("<< /Type /Metadata /Subtype /XML /Length " +
                          std::to_string(packet.size()) + " >>\nstream\n" + packet + "\nendstream");
    return vktest::buildPdf(objects, "/Root 1 0 R /Info 4 0 R");
}

// exiftool's view of a group of tags ("-xmp:all", "-pdf:all"): "[group] tag" -> values.
std::multimap<std::string, std::string> exiftool(const std::string& file,
                                                 const std::string& which) {
    const auto r =
        runProcess({"/usr/bin/exiftool", which, "-G1", "-a", "-s", "-struct", "-n", file});
    std::multimap<std::string, std::string> tags;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos)
            end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(" : ");
        if (colon == std::string::npos)
            continue;
        // "[group]   Tag   " as "[group] Tag".
        std::string name;
        for (const char ch : line.substr(0, colon))
            if (ch != ' ' || (!name.empty() && name.back() != ' '))
                name += ch;
        name.erase(name.find_last_not_of(' ') + 1);
        tags.emplace(name, line.substr(colon + 3));
    }
    return tags;
}

std::string only(const std::multimap<std::string, std::string>& tags, const std::string& name) {
    const auto range = tags.equal_range(name);
    return std::distance(range.first, range.second) == 1 ? range.first->second : "";
}

bool isOwned(const std::string& name) {
    for (const char* owned : {"[XMP-xmp] ModifyDate", "[XMP-xmp] MetadataDate",
                              "[XMP-pdf] Producer", "[XMP-xmpMM] InstanceID"})
        if (name == owned)
            return true;
    return false;
}

std::string sample(const std::string& name) {
    return readFileText(std::string(VK_TEST_DATA_DIR) + "/xmp/" + name);
}

// Documents with the sample packets, signed by a rewrite and by an update: every property of
// the original packet is there with its value; dates, producer and instance identifier are
// new; /Info and the packet agree where the save filled /Info in; the signature validates.
TEST_F(MetadataSigning, PacketPropertiesSurviveSigning) {
    struct Case {
        const char* packet;
        const char* info;
        const char* title; // /Title after signing
        bool hadDocumentId;
    };
    const Case cases[] = {
        // No /Title or /Creator in /Info: both come from the packet.
        {"pdfa2b.xmp", "<< /Producer (GPL Ghostscript 10.00.0) >>", "Quarterly report", true},
        {"pdfa3a-invoice.xmp",
         "<< /Title (Invoice 2024-0117 & delivery note) /Creator (Invoicing Suite 7.2) "
         "/Author (Accounts Department) /Producer (Invoicing Suite PDF engine 3.1) "
         "/CreationDate (D:20240117091244+01'00') >>",
         "Invoice 2024-0117 & delivery note", true},
        {"custom-namespace.xmp", "<< /Subject (Office lease) >>", "Lease", false},
    };
    for (const Case& c : cases) {
        for (const bool incremental : {false, true}) {
            SCOPED_TRACE(std::string(c.packet) + (incremental ? ", update" : ", rewrite"));
            const std::string original = documentWith(c.info, sample(c.packet));
            const std::string file = dir + "/signed.pdf";
            vktest::writeFileText(dir + "/original.pdf", original);
            vktest::writeFileText(file, original);
            const auto run =
                sign(file, {"/embed-revocation", "n", "/incremental", incremental ? "y" : "n"});
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            const std::string out = readFileText(file);
            EXPECT_EQ(out.starts_with(original), incremental);
            EXPECT_NE(pdfsig(file).find("Signature is Valid."), std::string::npos) << pdfsig(file);

            const auto before = exiftool(dir + "/original.pdf", "-xmp:all");
            const auto after = exiftool(file, "-xmp:all");
            ASSERT_GT(before.size(), 5u);
            for (const auto& tag : before) {
                if (isOwned(tag.first))
                    continue;
                const auto range = after.equal_range(tag.first);
                EXPECT_TRUE(std::any_of(range.first, range.second,
                                        [&](const auto& kept) { return kept == tag; }))
                    << "lost: " << tag.first << " = " << tag.second;
            }
            // New: what the save owns, a missing document identifier, and the mirror of the
            // /Creator it set.
            for (const auto& [name, value] : after)
                EXPECT_TRUE(before.count(name) != 0 || isOwned(name) ||
                            name == "[XMP-xmpMM] DocumentID" ||
                            (name == "[XMP-xmp] CreatorTool" && value == kBanner))
                    << "new: " << name << " = " << value;
            EXPECT_EQ(only(after, "[XMP-pdf] Producer"), kBanner);
            EXPECT_NE(only(after, "[XMP-xmp] ModifyDate"), only(before, "[XMP-xmp] ModifyDate"));
            EXPECT_EQ(only(after, "[XMP-xmp] MetadataDate"), only(after, "[XMP-xmp] ModifyDate"));
            EXPECT_FALSE(only(after, "[XMP-xmpMM] InstanceID").empty());
            EXPECT_NE(only(after, "[XMP-xmpMM] InstanceID"),
                      only(before, "[XMP-xmpMM] InstanceID"));
            if (c.hadDocumentId) {
                EXPECT_EQ(only(after, "[XMP-xmpMM] DocumentID"),
                          only(before, "[XMP-xmpMM] DocumentID"));
            } else {
                EXPECT_TRUE(only(after, "[XMP-xmpMM] DocumentID").starts_with("uuid:"));
            }

            const auto info = exiftool(file, "-pdf:all");
            EXPECT_EQ(only(info, "[PDF] Title"), c.title);
            EXPECT_EQ(only(info, "[PDF] Producer"), kBanner);
            EXPECT_EQ(only(info, "[PDF] CreateDate"), only(after, "[XMP-xmp] CreateDate"));
            EXPECT_EQ(only(info, "[PDF] Creator"), only(after, "[XMP-xmp] CreatorTool").empty()
                                                       ? kBanner
                                                       : only(after, "[XMP-xmp] CreatorTool"));
        }
    }
}

// A packet that does not parse is written back byte for byte; the document still signs.
TEST_F(MetadataSigning, UnreadablePacketIsKeptAsItIs) {
    const std::string packet = sample("does-not-parse.xmp");
    for (const bool incremental : {false, true}) {
        SCOPED_TRACE(incremental ? "update" : "rewrite");
        const std::string file = dir + "/signed.pdf";
        const std::string original = documentWith("<< /Title (Minutes) >>", packet);
        vktest::writeFileText(file, original);
        const auto run =
            sign(file, {"/embed-revocation", "n", "/incremental", incremental ? "y" : "n"});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string out = readFileText(file);
        EXPECT_NE(out.find("stream\n" + packet + "\nendstream"), std::string::npos);
        // In an update the stream is not written again at all.
        if (incremental) {
            EXPECT_EQ(out.find(packet, original.size()), std::string::npos);
        }
        EXPECT_NE(pdfsig(file).find("Signature is Valid."), std::string::npos) << pdfsig(file);
    }
}

// Signed from a folder path with a document whose /Info has no title: the title is the file's
// name and the banner, and no byte of the folder path is anywhere in the output, in the plain
// file nor in its uncompressed form.
TEST_F(MetadataSigning, NoFolderOfTheSignerInTheDocument) {
    const fs::path folder = fs::path(dir) / "Clients" / "Bob Martin confidential";
    fs::create_directories(folder);
    const std::string file = (folder / "contract-bob.pdf").string();
    const std::string packet =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about=''/></rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";
    for (const std::string& metadata : {std::string(), packet}) {
        SCOPED_TRACE(metadata.empty() ? "no metadata stream" : "metadata stream");
        vktest::writeFileText(file, documentWith("<< /Author (Ann) /Title () >>", metadata));
        const auto run = sign(file, {"/embed-revocation", "n"});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string expanded = dir + "/expanded.pdf";
        const auto qdf = runProcess({"/usr/bin/qpdf", "--qdf", "--object-streams=disable",
                                     "--stream-data=uncompress", file, expanded});
        ASSERT_TRUE(qdf.exitCode == 0 || qdf.exitCode == 3) << qdf.err;
        for (const std::string& bytes : {readFileText(file), readFileText(expanded)})
            for (const std::string& part :
                 {dir, std::string("Clients"), std::string("Bob Martin confidential")})
                EXPECT_EQ(bytes.find(part), std::string::npos) << part;
        const std::string title = "contract-bob.pdf - " + kBanner;
        EXPECT_EQ(only(exiftool(file, "-pdf:all"), "[PDF] Title"), title);
        if (!metadata.empty()) {
            EXPECT_EQ(only(exiftool(file, "-xmp:all"), "[XMP-dc] Title"), title);
        }
    }
}

} // namespace
