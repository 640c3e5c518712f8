// Encrypted documents made by a real producer: corpus files encrypted at test time with
// `qpdf --encrypt` in every supported form, and the encrypted files of the corpus itself.
// What the reader loads (every string, every stream's raw data) must equal what qpdf reads
// from the same file; documents we refuse must be refused with the reader's outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/hex.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/security/rc4.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "support/cryptotest.h"
#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"

using namespace pdflib;
namespace fs = std::filesystem;

namespace {

std::string hex(std::string_view bytes) {
    return pdflib::hexEncode(bytes);
}

int run(const std::string& command) {
    return vktest::runCommand(command).exitCode;
}

// What one side read: strings per object (normalised as qpdf_objects.py does) and the raw
// data of every stream.
struct Contents {
    std::map<int, std::multiset<std::string>> strings;
    std::map<int, std::string> streams;
};

Contents qpdfContents(const fs::path& pdf, const std::string& password = "") {
    Contents c;
    const auto listed = vktest::runProcess(
        {"/usr/bin/python3", std::string(VK_TEST_DATA_DIR) + "/crypt/qpdf_objects.py", pdf.string(),
         password});
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, value;
        int num = 0;
        fields >> kind >> num >> value;
        if (kind == "S")
            c.strings[num].insert(value);
        else if (kind == "D")
            c.streams[num] = value;
    }
    return c;
}

// The forms under which qpdf_objects.py may print one of our strings: "b"+hex of its bytes
// (binary), and for text the hex of its UTF-8 form. Single-byte text with bytes from 80 to A0
// is only compared as binary (qpdf reads it as PDFDocEncoding, which is not ours to convert).
std::vector<std::string> normalised(const Tok& t) {
    const std::string bytes = pdfStringToBytes(t.text());
    std::vector<std::string> forms{"b" + hex(bytes)};
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
        std::string utf8;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            uint32_t u = uint32_t(uint8_t(bytes[i])) << 8 | uint8_t(bytes[i + 1]);
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
                const uint32_t lo = uint32_t(uint8_t(bytes[i + 2])) << 8 | uint8_t(bytes[i + 3]);
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
            if (u < 0x80) {
                utf8.push_back(char(u));
            } else if (u < 0x800) {
                utf8.push_back(char(0xC0 | u >> 6));
                utf8.push_back(char(0x80 | (u & 0x3F)));
            } else if (u < 0x10000) {
                utf8.push_back(char(0xE0 | u >> 12));
                utf8.push_back(char(0x80 | (u >> 6 & 0x3F)));
                utf8.push_back(char(0x80 | (u & 0x3F)));
            } else {
                utf8.push_back(char(0xF0 | u >> 18));
                utf8.push_back(char(0x80 | (u >> 12 & 0x3F)));
                utf8.push_back(char(0x80 | (u >> 6 & 0x3F)));
                utf8.push_back(char(0x80 | (u & 0x3F)));
            }
        }
        forms.push_back(hex(utf8));
        return forms;
    }
    // PDFDocEncoding agrees with Latin-1 from A1 on: those bytes also compare as UTF-8.
    std::string utf8;
    for (unsigned char b : bytes) {
        if (b >= 0x80 && b < 0xA1)
            return forms;
        if (b < 0x80) {
            utf8.push_back(char(b));
        } else {
            utf8.push_back(char(0xC0 | b >> 6));
            utf8.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    forms.push_back(hex(utf8));
    return forms;
}

// Every string of a value, except the /Contents of signature dictionaries (qpdf leaves those
// as stored; the document is rewritten on save, so an earlier signature's bytes do not survive
// anyway).
void collectStrings(const Tok* t, std::vector<const Tok*>& out, int depth = 0) {
    if (t == nullptr || depth > 100)
        return;
    if (t->is(TokType::String))
        out.push_back(t);
    const Tok* skip =
        t->is(TokType::Dictionary) && t->get("/ByteRange") ? t->get("/Contents") : nullptr;
    for (int i = 0; i < t->itemCount(); ++i)
        if (t->getItem(i) != skip)
            collectStrings(t->getItem(i), out, depth + 1);
}

// Compares what the document loaded with what qpdf reads; returns the number of streams and
// strings compared.
void expectSameContents(PdfMem& doc, const Contents& qpdf, const std::string& label, int& streams,
                        int& strings) {
    streams = strings = 0;
    for (const auto& [num, data] : qpdf.streams) {
        PdfObject* o = num < doc.objects->count() ? doc.objects->getObject(num) : nullptr;
        auto* stream = dynamic_cast<StreamDict*>(o);
        if (stream == nullptr || stream->isXRef || stream->dict()->isType("/ObjStm"))
            continue;
        EXPECT_EQ(hex(stream->data.text()), data) << label << " stream " << num;
        ++streams;
    }
    for (const auto& [num, expected] : qpdf.strings) {
        PdfObject* o = num < doc.objects->count() ? doc.objects->getObject(num) : nullptr;
        // Cross-reference streams are never written back; their strings are not compared.
        if (o == nullptr || o->value == nullptr || o->value->isType("/XRef"))
            continue;
        std::vector<const Tok*> found;
        collectStrings(o->value.get(), found);
        for (const Tok* t : found) {
            bool seen = false;
            for (const std::string& form : normalised(*t))
                seen = seen || expected.count(form) > 0;
            ++strings;
            EXPECT_TRUE(seen) << label << " object " << num << " string "
                              << t->text().substr(0, 60);
        }
    }
}

struct Variant {
    const char* name;
    const char* args; // qpdf --encrypt arguments after the passwords
    int revision;
};

const Variant kVariants[] = {
    {"rc4-40-r2", "40", 2},
    {"rc4-128-r3", "128 --use-aes=n", 3},
    {"aes-128-r4", "128 --use-aes=y", 4},
    {"aes-128-r4-clear-metadata", "128 --use-aes=y --cleartext-metadata", 4},
    {"aes-256-r6", "256", 6},
    {"aes-256-r6-clear-metadata", "256 --cleartext-metadata", 6},
    {"aes-256-r5", "256 --force-R5", 5},
    {"aes-256-r5-clear-metadata", "256 --force-R5 --cleartext-metadata", 5},
};

// Small corpus files of different build: a classic table, a cross-reference stream with
// object streams, outlines and an XMP packet.
const char* const kSources[] = {
    "xref-classic/samplefiles_libreoffice-writer.pdf",
    "xref-stream/pdf-lib_standard_fonts_demo.pdf",
    "pages/pikepdf_outlines.pdf",
};

class EncryptedDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VK_CORPUS_DIR).empty())
            GTEST_SKIP() << "no corpus";
        if (run("qpdf --version") != 0 || run("python3 --version") != 0)
            GTEST_SKIP() << "qpdf or python3 missing";
        m_dir = fs::path(VK_BINARY_DIR) / "pdfcrypt-fixtures";
        fs::create_directories(m_dir);
    }

    // qpdf --encrypt of a corpus file; the path of the result.
    fs::path encrypt(const std::string& source, const Variant& v, const std::string& user) {
        const fs::path out = m_dir / (fs::path(source).stem().string() + "-" + v.name +
                                      (user.empty() ? "" : "-user") + ".pdf");
        const std::string command = std::string("qpdf --allow-weak-crypto --encrypt '") + user +
                                    "' owner " + v.args + " -- '" + VK_CORPUS_DIR + "/" + source +
                                    "' '" + out.string() + "'";
        const int rc = run(command);
        EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 3) << command; // 3: qpdf warnings
        return out;
    }

    fs::path m_dir;
};

} // namespace

TEST_F(EncryptedDocuments, QpdfEncryptedWithTheEmptyPasswordOpenAndMatchQpdf) {
    for (const char* source : kSources) {
        for (const Variant& v : kVariants) {
            const fs::path pdf = encrypt(source, v, "");
            const std::string label = pdf.filename().string();
            const std::vector<uint8_t> image = vktest::readFileBytes(pdf);
            try {
                PdfMem doc(image.data(), int64_t(image.size()));
                ASSERT_FALSE(doc.needsPassword) << label;
                ASSERT_TRUE(doc.decryptor) << label;
                EXPECT_EQ(doc.decryptor->revision(), v.revision) << label;
                EXPECT_FALSE(doc.pages.empty()) << label;
                int streams = 0, strings = 0;
                expectSameContents(doc, qpdfContents(pdf), label, streams, strings);
                EXPECT_GT(streams, 0) << label;
                EXPECT_GT(strings, 0) << label;
                EXPECT_EQ(doc.decryptor->encryptMetadata(),
                          std::string(v.name).find("clear") == std::string::npos)
                    << label;
            } catch (const Ex& e) {
                ADD_FAILURE() << label << ": " << e.text();
            }
        }
    }
}

TEST_F(EncryptedDocuments, NonEmptyUserPasswordsAreRefused) {
    const char* source = kSources[0];
    for (const Variant& v : kVariants) {
        for (const char* user : {"secret"}) {
            const fs::path pdf = encrypt(source, v, user);
            const std::string label = pdf.filename().string();
            const std::vector<uint8_t> image = vktest::readFileBytes(pdf);
            PdfMem doc(image.data(), int64_t(image.size()));
            EXPECT_TRUE(doc.needsPassword) << label;
            EXPECT_TRUE(doc.pages.empty()) << label;
            ASSERT_TRUE(doc.decryptor) << label;
            EXPECT_TRUE(doc.decryptor->authenticate(user)) << label;
        }
    }
}

// A document qpdf encrypted with user password "secret" and owner password "owner" opens
// with either (the owner with every right), reads as qpdf reads it, and stays closed to a
// wrong password and to none.
TEST_F(EncryptedDocuments, UserAndOwnerPasswordsOpenAndMatchQpdf) {
    const char* source = kSources[1];
    for (const Variant& v : kVariants) {
        const fs::path pdf = encrypt(source, v, "secret");
        const std::vector<uint8_t> image = vktest::readFileBytes(pdf);
        const Contents expected = qpdfContents(pdf, "secret");
        struct Try {
            const char* password;
            PdfCrypt::Access access;
        } tries[] = {{"secret", PdfCrypt::Access::User},
                     {"owner", PdfCrypt::Access::Owner},
                     {"Secret", PdfCrypt::Access::None},
                     {"", PdfCrypt::Access::None}};
        for (const Try& t : tries) {
            const std::string label = pdf.filename().string() + " with '" + t.password + "'";
            try {
                PdfMem doc(image.data(), int64_t(image.size()), nullptr, t.password);
                ASSERT_TRUE(doc.decryptor) << label;
                EXPECT_EQ(doc.needsPassword, t.access == PdfCrypt::Access::None) << label;
                if (doc.needsPassword)
                    continue;
                EXPECT_EQ(doc.decryptor->access(), t.access) << label;
                int streams = 0, strings = 0;
                expectSameContents(doc, expected, label, streams, strings);
                EXPECT_GT(streams, 0) << label;
            } catch (const Ex& e) {
                ADD_FAILURE() << label << ": " << e.text();
            }
        }
    }
}

// The encrypted files of the corpus, from several producers, read as qpdf reads them.
TEST_F(EncryptedDocuments, CorpusEncryptedFilesMatchQpdf) {
    const fs::path dir = fs::path(VK_CORPUS_DIR) / "encrypted";
    if (!fs::exists(dir))
        GTEST_SKIP() << "no encrypted corpus files";
    int opened = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string label = entry.path().filename().string();
        const std::vector<uint8_t> image = vktest::readFileBytes(entry.path());
        try {
            PdfMem doc(image.data(), int64_t(image.size()));
            if (doc.needsPassword)
                continue; // user password needed: nothing loaded, checked above
            int streams = 0, strings = 0;
            expectSameContents(doc, qpdfContents(entry.path()), label, streams, strings);
            EXPECT_GT(streams + strings, 0) << label;
            ++opened;
        } catch (const Ex& e) {
            ADD_FAILURE() << label << ": " << e.text();
        }
    }
    EXPECT_GE(opened, 5);
}

// Object keys include the generation number from the object's header. A small file whose
// info object is "4 2 obj": qpdf and the reader must both read its title.
TEST_F(EncryptedDocuments, GenerationNumbersTakePartInObjectKeys) {
    // /O and /U of an RC4-128 document qpdf made with the empty user password for this /ID.
    const std::string id = "6285dcd147bbd7c07d63844c37b01d23";
    const std::vector<uint8_t> fileKey = {0x49, 0x69, 0x0b, 0xfe, 0xc9, 0x08, 0xb4, 0xd7,
                                          0x51, 0x38, 0x88, 0xb9, 0xe2, 0x84, 0x8b, 0x82};
    std::vector<uint8_t> keyInput = fileKey;
    for (uint8_t b : {4, 0, 0, 2, 0})
        keyInput.push_back(b);
    const Md5::Digest objectKey = Md5::digest(keyInput);
    std::string title = "Generation two";
    Rc4::apply(objectKey,
               std::span<uint8_t>(reinterpret_cast<uint8_t*>(title.data()), title.size()));

    vktest::PdfBuilder builder("%PDF-1.4\n");
    builder.add("<< /Type /Catalog /Pages 2 0 R >>")
        .add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>")
        .add("<< /Title <" + hex(title) + "> >>", 2)
        .add("<< /Filter /Standard /V 2 /R 3 /Length 128 /P -4 "
             "/O <65fbeeb76e4691b7dc4babe5b911ce87196f39d0cfda0f00920838327413a714> "
             "/U <cf7e2829c573f3857d6f1e495dbc57000122456a91bae5134273a6db134c87c4> >>");
    const std::string pdf =
        builder.finish("/Root 1 0 R /Info 4 2 R /Encrypt 5 0 R /ID [<" + id + "><" + id + ">]");
    const fs::path file = m_dir / "generation-two.pdf";
    std::ofstream(file, std::ios::binary) << pdf;

    // qpdf reads the title with the generation in the key ...
    EXPECT_EQ(run("qpdf --show-object=4,2 '" + file.string() + "' | grep -q '(Generation two)'"),
              0);
    // ... and so does the reader.
    const std::vector<uint8_t> image = vktest::readFileBytes(file);
    PdfMem doc(image.data(), int64_t(image.size()));
    ASSERT_FALSE(doc.needsPassword);
    PdfObject* info = doc.getObject(4);
    ASSERT_TRUE(info && info->value);
    const Tok* t = info->value->get("/Title");
    ASSERT_TRUE(t);
    EXPECT_EQ(pdfStringToBytes(t->text()), "Generation two");
}

// A metadata stream in clear behind a /Crypt stage naming /Identity decodes through the
// filter chain.
TEST_F(EncryptedDocuments, CryptStageOfClearMetadataDecodes) {
    const fs::path file = fs::path(VK_CORPUS_DIR) / "encrypted" / "qpdf_metadata-crypt-filter.pdf";
    if (!fs::exists(file))
        GTEST_SKIP() << "corpus file missing";
    const std::vector<uint8_t> image = vktest::readFileBytes(file);
    PdfMem doc(image.data(), int64_t(image.size()));
    PdfObject* metadata = doc.getMetadataObject();
    ASSERT_TRUE(metadata);
    const MemBuffer& xmp = doc.getDecodedStream(metadata->objNum);
    EXPECT_NE(xmp.text().find("<?xpacket"), std::string_view::npos);
}
