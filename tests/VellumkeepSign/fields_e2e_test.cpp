// Signing into a document's own signature fields (/field), the listing of its signature
// fields (/list-fields) and the hint about unsigned fields, through the real VellumkeepSign
// binary over small prepared forms, checked by pdfsig, qpdf, poppler's rendering and the
// strict revision comparison (tests/support/revisiondiff.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"
#include "support/testtsa.h"

namespace fs = std::filesystem;
using vktest::readFileText;
using vktest::runProcess;
using vktest::writeFileText;

namespace {

// A home whose store holds the test signer, and an NSS database trusting the test root.
class FieldSetup {
public:
    FieldSetup() : pki(vktest::TestPki::shared()), scratch("vk-fields"), dir(scratch.str()) {
        home = dir + "/home";
        for (const char* folder : {"/store/My", "/store/CA", "/store/Root"})
            fs::create_directories(home + folder);
        pki.fillStore(home + "/store", "signer");
        thumbprint = pki.thumbprint("signer");
        nss = dir + "/nss";
        fs::create_directories(nss);
        vktest::makeNssDb(nss, pki.cert("root"));
    }

    vktest::ProcessResult run(const std::string& file, const std::vector<std::string>& extra,
                              bool withCertificate = true) const {
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", file};
        if (withCertificate)
            argv.insert(argv.end(), {"/sha1", thumbprint});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv,
                          {{"VELLUMKEEP_HOME", home}, {"VELLUMKEEP_DEBUG", vktest::kUnsetEnv}});
    }
    std::string listFields(const std::string& file, const std::string& password = "") const {
        std::vector<std::string> extra = {"/list-fields", "y"};
        if (!password.empty())
            extra.insert(extra.end(), {"/document-password", password});
        const auto r = run(file, extra, false);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.out;
    }
    std::string pdfsig(const std::string& file, const std::string& password = "") const {
        std::vector<std::string> argv = {"/usr/bin/pdfsig", "-nssdir", "sql:" + nss, "-no-ocsp"};
        if (!password.empty())
            argv.insert(argv.end(), {"-upw", password});
        argv.push_back(file);
        const auto r = runProcess(argv);
        return r.out + r.err;
    }

    vktest::TestPki& pki;
    vktest::TempDir scratch;
    std::string dir, home, nss, thumbprint;
};

// Two A4 pages (the second turned by `rotate2`) and a form (object 5) whose /Fields are
// `fields`; the pages' /Annots are annots1 and annots2; objects 6 onwards follow.
std::string formPdf(const std::string& fields, const std::string& annots1,
                    const std::string& annots2, const std::vector<std::string>& objects,
                    int rotate2 = 0) {
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Annots [" + annots1 + "] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate " + std::to_string(rotate2) +
            " /Annots [" + annots2 + "] >>",
        "<< /Fields [" + fields + "] /DA (/Helv 0 Tf 0 g) >>"};
    bodies.insert(bodies.end(), objects.begin(), objects.end());
    return vktest::buildPdf(bodies, "/Root 1 0 R");
}

// "Buyer" (field and widget merged, on page 1) and "Seller" (on page 2, without /P); extra
// entries go into Buyer's dictionary.
std::string contractPdf(const std::string& buyerExtra = "") {
    return formPdf(
        "6 0 R 7 0 R", "6 0 R", "7 0 R",
        {"<< /Type /Annot /Subtype /Widget /FT /Sig /T (Buyer) /TU (The buyer signs here) "
         "/Rect [72 72 272 132] /F 4 /P 3 0 R /MK << /BC [0 0 1] >> " +
             buyerExtra + " >>",
         "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Seller) /Rect [320 72 520 132] /F 4 >>"});
}

// "Approver": one field with a widget on each page.
std::string twoWidgetPdf() {
    return formPdf("6 0 R", "7 0 R", "8 0 R",
                   {"<< /FT /Sig /T (Approver) /Kids [7 0 R 8 0 R] /TU (Approval) >>",
                    "<< /Type /Annot /Subtype /Widget /Parent 6 0 R /Rect [72 700 272 760] /F 4 "
                    "/P 3 0 R >>",
                    "<< /Type /Annot /Subtype /Widget /Parent 6 0 R /Rect [300 700 500 760] /F 4 "
                    "/P 4 0 R >>"});
}

// "Form.Sign" (a signature field under a group) and "Name" (a text field).
std::string nestedPdf() {
    return formPdf("6 0 R 8 0 R", "7 0 R 8 0 R", "",
                   {"<< /T (Form) /Kids [7 0 R] >>",
                    "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sign) /Parent 6 0 R "
                    "/Rect [72 300 272 360] /F 4 /P 3 0 R >>",
                    "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /Rect [72 400 272 420] "
                    "/F 4 /P 3 0 R >>"});
}

// "Turned" on the second page, which is shown turned by 90 degrees; "Hidden", an invisible
// prepared field (empty box) on the first.
std::string rotatedAndHiddenPdf() {
    return formPdf("6 0 R 7 0 R", "7 0 R", "6 0 R",
                   {"<< /Type /Annot /Subtype /Widget /FT /Sig /T (Turned) /Rect [100 100 160 300] "
                    "/F 4 /P 4 0 R >>",
                    "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Hidden) /Rect [0 0 0 0] /F 6 "
                    "/P 3 0 R >>"},
                   90);
}

bool isPrefix(const std::string& a, const std::string& b) {
    return b.size() >= a.size() && b.compare(0, a.size(), a) == 0;
}

// What the update from `earlier` to `later` changed beyond what signing may change.
std::string forbiddenChanges(const std::string& earlier, const std::string& later,
                             const std::string& password = "") {
    const auto r = runProcess({"/usr/bin/python3",
                               std::string(VK_SOURCE_DIR) + "/tests/support/revisiondiff.py",
                               earlier, later, password});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

int qpdfCheck(const std::string& file, const std::string& password = "") {
    return runProcess({"/usr/bin/qpdf", "--check", "--password=" + password, file}).exitCode;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The listing's line of field `name`, or "".
std::string listedLine(const std::string& listing, const std::string& name) {
    std::smatch m;
    if (std::regex_search(listing, m, std::regex("(^|\n)(" + name + "\t[^\n]*)")))
        return m[2].str();
    return {};
}

} // namespace

// An unsigned field of the document is signed where it is: the field gains /V, its widgets
// our appearance, and nothing else of the earlier revision changes; the form keeps its
// fields. Merged field and widget, two widgets on two pages, a nested name, a turned page, an
// invisible field, encrypted documents and a certified one.
TEST(SignatureFields, SignsIntoTheDocumentsOwnFields) {
    FieldSetup setup;
    const std::string contract = setup.dir + "/contract.pdf";
    writeFileText(contract, contractPdf());
    struct Case {
        std::string label;
        std::string pdf;                              // empty: the file the preparation made
        std::vector<std::string> prepare;             // qpdf arguments after the input, or none
        std::vector<std::vector<std::string>> before; // earlier signings
        std::string field;
        std::vector<std::string> extra;
        std::string password;
        bool kidWidgets; // the field's widgets are its kids
    };
    const std::vector<std::string> shown = {"/show-cert-name", "y", "/show-date", "y"};
    const std::vector<Case> cases = {
        {"merged field and widget", contractPdf(), {}, {}, "Buyer", shown, "", false},
        {"widget without /P, after another field was signed",
         contractPdf(),
         {},
         {{"/field", "Buyer"}},
         "Seller",
         {},
         "",
         false},
        {"two widgets on two pages", twoWidgetPdf(), {}, {}, "Approver", shown, "", true},

        {"nested name", nestedPdf(), {}, {}, "Form.Sign", shown, "", false},
        {"widget on a turned page", rotatedAndHiddenPdf(), {}, {}, "Turned", shown, "", false},
        {"invisible prepared field", rotatedAndHiddenPdf(), {}, {}, "Hidden", {}, "", false},
        {"RC4 document",
         "",
         {"--allow-weak-crypto", contract, "--encrypt", "user", "owner", "128", "--use-aes=n",
          "--"},
         {},
         "Buyer",
         shown,
         "user",
         false},
        {"AES-256 document",
         "",
         {contract, "--encrypt", "user", "owner", "256", "--"},
         {},
         "Seller",
         shown,
         "user",
         false},
        {"certified for form filling",
         contractPdf(),
         {},
         {{"/certified-permission", "2"}},
         "Buyer",
         {},
         "",
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/field" + std::to_string(index) + ".pdf";
        const std::string earlier = setup.dir + "/earlier" + std::to_string(index++) + ".pdf";
        if (c.prepare.empty()) {
            writeFileText(file, c.pdf);
        } else {
            std::vector<std::string> argv = {"/usr/bin/qpdf"};
            argv.insert(argv.end(), c.prepare.begin(), c.prepare.end());
            argv.push_back(file);
            const int rc = runProcess(argv).exitCode;
            ASSERT_TRUE(rc == 0 || rc == 3);
        }
        std::vector<std::string> common = {"/incremental", "y"};
        if (!c.password.empty())
            common.insert(common.end(), {"/document-password", c.password});
        for (auto args : c.before) {
            args.insert(args.end(), common.begin(), common.end());
            ASSERT_EQ(setup.run(file, args).out, "Success\n");
        }
        fs::copy_file(file, earlier, fs::copy_options::overwrite_existing);
        const std::string listedBefore = setup.listFields(earlier, c.password);
        std::vector<std::string> args = {"/field", c.field};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = setup.run(file, args);
        ASSERT_EQ(run.out, "Success\n") << run.err;
        // With /field, no hint about the unsigned fields.
        EXPECT_EQ(run.err.find("unsigned signature fields"), std::string::npos) << run.err;

        const std::string before = readFileText(earlier);
        const std::string after = readFileText(file);
        ASSERT_TRUE(isPrefix(before, after));
        EXPECT_EQ(forbiddenChanges(earlier, file, c.password), "");
        EXPECT_EQ(qpdfCheck(file, c.password), 0);
        std::string why;
        EXPECT_TRUE(vktest::cmsVerifies(file, setup.pki.cert("root"), setup.dir, why)) << why;
        // Our own check of every signature and of what each later revision changed.
        if (c.password.empty()) {
            const auto verified =
                runProcess({VK_SIGN_BIN, "/verify", file}, {{"VELLUMKEEP_HOME", setup.home}});
            EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        }
        // pdfsig (poppler 22) and mutool look for the signature in the widget itself: they
        // do not find the /V of a field whose widgets are its kids.
        if (!c.kidWidgets) {
            const std::string sig = setup.pdfsig(file, c.password);
            EXPECT_EQ(countOf(sig, "Signature is Valid."), c.before.size() + 1) << sig;
            EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
        }
        // The same fields, the one asked for now signed.
        const std::string listedAfter = setup.listFields(file, c.password);
        EXPECT_EQ(countOf(listedAfter, "\n"), countOf(listedBefore, "\n")) << listedAfter;
        EXPECT_NE(listedBefore.find(c.field + "\t"), std::string::npos) << listedBefore;
        EXPECT_NE(listedLine(listedBefore, c.field).find("\tempty"), std::string::npos);
        EXPECT_NE(listedLine(listedAfter, c.field).find("\tsigned by "), std::string::npos)
            << listedAfter;
    }
}

// Two runs fill the two prepared fields of a contract: two valid signatures with the
// prepared names, our appearance inside each prepared box and nowhere else.
TEST(SignatureFields, BothFieldsOfAContractSignedInTwoRuns) {
    FieldSetup setup;
    const std::string file = setup.dir + "/contract.pdf";
    const std::string original = contractPdf();
    writeFileText(file, original);
    for (const char* field : {"Buyer", "Seller"})
        ASSERT_EQ(setup.run(file, {"/field", field, "/show-cert-name", "y", "/show-date", "y"}).out,
                  "Success\n");
    const std::string sig = setup.pdfsig(file);
    EXPECT_EQ(countOf(sig, "Signature is Valid."), 2u) << sig;
    EXPECT_NE(sig.find("Signature Field Name: Buyer"), std::string::npos) << sig;
    EXPECT_NE(sig.find("Signature Field Name: Seller"), std::string::npos) << sig;
    const size_t last = sig.rfind("Signature #2");
    ASSERT_NE(last, std::string::npos) << sig;
    EXPECT_NE(sig.find("Total document signed", last), std::string::npos) << sig;
    EXPECT_EQ(qpdfCheck(file), 0);
    const std::string listing = setup.listFields(file);
    EXPECT_EQ(countOf(listing, "\n"), 2u) << listing;
    EXPECT_NE(listedLine(listing, "Buyer").find("\tpage 1\t[72 72 272 132]\tsigned by "),
              std::string::npos)
        << listing;
    EXPECT_NE(listedLine(listing, "Seller").find("\tpage 2\t[320 72 520 132]\tsigned by "),
              std::string::npos)
        << listing;

    // Rendered at 36 dpi (half a pixel per point): what changed lies inside each box, also
    // on a page shown turned (its box turned with it) and with a picture.
    const std::string turned = setup.dir + "/turned.pdf";
    writeFileText(turned, rotatedAndHiddenPdf());
    ASSERT_EQ(setup
                  .run(turned, {"/field", "Turned", "/show-cert-name", "y", "/image-file",
                                std::string(VK_TEST_DATA_DIR) + "/images/alpha.png"})
                  .out,
              "Success\n");
    const struct {
        std::string signedFile;
        std::string original;
        int page;
        int left, top, right, bottom; // the box in pixels of the rendered page
    } boxes[] = {
        {file, original, 1, 36, 355, 136, 385},
        {file, original, 2, 160, 355, 260, 385},
        // [100 100 160 300] on a page turned by 90 degrees: x becomes the row, y the column.
        {turned, rotatedAndHiddenPdf(), 2, 50, 50, 150, 80},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.signedFile + " page " + std::to_string(box.page));
        const std::string unsignedCopy = setup.dir + "/unsigned.pdf";
        writeFileText(unsignedCopy, box.original);
        const auto render = [&](const std::string& pdf, const std::string& prefix) {
            const std::string page = std::to_string(box.page);
            runProcess({"/usr/bin/pdftoppm", "-gray", "-r", "36", "-f", page, "-l", page,
                        "-singlefile", pdf, prefix});
            return readFileText(prefix + ".pgm");
        };
        const std::string a = render(unsignedCopy, setup.dir + "/a");
        const std::string b = render(box.signedFile, setup.dir + "/b");
        ASSERT_EQ(a.size(), b.size());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(a, m, std::regex(R"(^P5\s+(\d+)\s+(\d+)\s+255\s)")));
        const int width = std::stoi(m[1].str());
        const size_t header = static_cast<size_t>(m.length(0));
        int inside = 0, outside = 0;
        for (size_t i = header; i < a.size(); ++i) {
            if (a[i] == b[i])
                continue;
            const int x = static_cast<int>(i - header) % width;
            const int y = static_cast<int>(i - header) / width;
            const bool within =
                x >= box.left - 1 && x <= box.right + 1 && y >= box.top - 1 && y <= box.bottom + 1;
            (within ? inside : outside)++;
        }
        EXPECT_GT(inside, 20);
        EXPECT_EQ(outside, 0);
    }
}

// Every refusal names the field and leaves the file byte for byte as it was.
TEST(SignatureFields, RefusalsLeaveTheFileUntouched) {
    FieldSetup setup;
    const std::string signedContract = setup.dir + "/signed.pdf";
    writeFileText(signedContract, contractPdf());
    ASSERT_EQ(setup.run(signedContract, {"/field", "Buyer"}).out, "Success\n");
    const std::string locked = setup.dir + "/locked.pdf";
    writeFileText(
        locked, contractPdf("/Lock << /Type /SigFieldLock /Action /Include /Fields [(Seller)] >>"));
    ASSERT_EQ(setup.run(locked, {"/field", "Buyer"}).out, "Success\n");
    const struct {
        std::string label;
        std::string pdf;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"page given",
         contractPdf(),
         {"/field", "Buyer", "/page", "1"},
         "field 'Buyer' has its own place on page 1; leave out /page"},
        {"size given",
         contractPdf(),
         {"/field", "Seller", "/width", "100", "/height", "40"},
         "field 'Seller' has its own place on page 2"},
        {"already signed",
         readFileText(signedContract),
         {"/field", "Buyer"},
         "field 'Buyer' is already signed"},
        {"text field",
         nestedPdf(),
         {"/field", "Name"},
         "field 'Name' is not a signature field (it is a text field)"},
        {"group of fields", nestedPdf(), {"/field", "Form"}, "field 'Form' has fields under it"},
        {"new name without its parent",
         contractPdf(),
         {"/field", "Annex.Sign"},
         "field 'Annex.Sign' cannot be made: there is no field 'Annex' to hold it"},
        {"new name under a terminal field",
         nestedPdf(),
         {"/field", "Name.Sub"},
         "field 'Name' is a field of its own"},
        {"locked by the earlier signature",
         readFileText(locked),
         {"/field", "Seller"},
         "field 'Seller' is locked by the signature in field 'Buyer'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/refused.pdf";
        writeFileText(file, c.pdf);
        const auto run = setup.run(file, c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_TRUE(readFileText(file) == c.pdf);
    }
}

// The lock of the signed field travels with its signature as a FieldMDP reference.
TEST(SignatureFields, FieldLockBecomesTheSignaturesFieldMdpReference) {
    FieldSetup setup;
    const std::string file = setup.dir + "/locked.pdf";
    writeFileText(file, contractPdf("/Lock << /Type /SigFieldLock /Action /Include /Fields "
                                    "[(Seller)] /P 2 >>"));
    ASSERT_EQ(setup.run(file, {"/field", "Buyer"}).out, "Success\n");
    const std::string bytes = readFileText(file);
    const size_t method = bytes.rfind("/TransformMethod /FieldMDP");
    ASSERT_NE(method, std::string::npos);
    const std::string reference = bytes.substr(bytes.rfind("<<", method), 400);
    EXPECT_NE(reference.find("/Action /Include"), std::string::npos) << reference;
    EXPECT_NE(reference.find("/Fields [(Seller)]"), std::string::npos) << reference;
    EXPECT_NE(setup.listFields(file).find("lock: Include Seller; P 2"), std::string::npos);
    EXPECT_NE(setup.pdfsig(file).find("Signature is Valid."), std::string::npos);

    // A lock with permission 1 then refuses every later signature, in a field or a new one.
    const std::string strict = setup.dir + "/strict.pdf";
    writeFileText(strict, contractPdf("/Lock << /Type /SigFieldLock /Action /Include /Fields "
                                      "[(Seller)] /P 1 >>"));
    ASSERT_EQ(setup.run(strict, {"/field", "Buyer"}).out, "Success\n");
    const std::string signedOnce = readFileText(strict);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/field", "Witness"}, std::vector<std::string>{}}) {
        const auto run = setup.run(strict, args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find("signature field lock allows no changes"), std::string::npos)
            << run.out;
        EXPECT_TRUE(readFileText(strict) == signedOnce);
    }
}

// The lock's field names are the document's text and are written into the new signature
// dictionary ahead of its /Contents: names that read like the dictionary's own entries do not
// move the hole or the byte range, which are where the writer put them.
TEST(SignatureFields, LockNamesThatLookLikeTheSignatureEntriesDoNotMisleadTheSigning) {
    FieldSetup setup;
    const std::string file = setup.dir + "/decoy.pdf";
    const std::string names = "[(/Contents <41>) (/ByteRange [" + std::string(33, ' ') + "])]";
    writeFileText(file, contractPdf("/Lock << /Type /SigFieldLock /Action /Include /Fields " +
                                    names + " >>"));
    ASSERT_EQ(setup.run(file, {"/field", "Buyer"}).out, "Success\n");
    // The names as they were (the file is written anew, without the blank between the
    // strings), in the field's lock and in the signature's reference.
    const std::string written = "[(/Contents <41>)(/ByteRange [" + std::string(33, ' ') + "])]";
    const std::string bytes = readFileText(file);
    const size_t first = bytes.find(written);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(bytes.find(written, first + 1), std::string::npos);
    EXPECT_NE(setup.pdfsig(file).find("Signature is Valid."), std::string::npos);
    EXPECT_EQ(runProcess({"/usr/bin/qpdf", "--check", file}).exitCode, 0);
}

// A name that no field has becomes the new field's name, placed as without /field; under an
// existing group it joins the group.
TEST(SignatureFields, NewFieldTakesTheNameAskedFor) {
    FieldSetup setup;
    const struct {
        std::string label;
        std::string pdf;
        std::vector<std::string> args;
        std::string expected; // the new line of the listing
    } cases[] = {
        {"top-level name",
         contractPdf(),
         {"/field", "Witness", "/page", "2", "/x", "36", "/y", "36", "/width", "150", "/height",
          "50"},
         "Witness\tpage 2\t[36 36 186 86]\tsigned by "},
        {"under an existing group",
         nestedPdf(),
         {"/field", "Form.Witness"},
         "Form.Witness\tpage 1\t[0 0 0 0]\tsigned by "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/new.pdf";
        const std::string earlier = setup.dir + "/new-earlier.pdf";
        writeFileText(file, c.pdf);
        writeFileText(earlier, c.pdf);
        auto args = c.args;
        args.insert(args.end(), {"/incremental", "y"});
        ASSERT_EQ(setup.run(file, args).out, "Success\n");
        EXPECT_EQ(forbiddenChanges(earlier, file), "");
        const std::string listing = setup.listFields(file);
        EXPECT_NE(listing.find(c.expected), std::string::npos) << listing;
        EXPECT_EQ(countOf(listing, "\n"), countOf(setup.listFields(earlier), "\n") + 1);
        EXPECT_NE(setup.pdfsig(file).find("Signature is Valid."), std::string::npos);
        EXPECT_EQ(qpdfCheck(file), 0);
    }
}

// /list-fields needs no certificate and never writes; a document without signature fields
// lists nothing. Without /field, unsigned fields are named on standard error.
TEST(SignatureFields, ListingAndTheHintAboutUnsignedFields) {
    FieldSetup setup;
    const std::string file = setup.dir + "/contract.pdf";
    writeFileText(file, contractPdf());
    EXPECT_EQ(setup.listFields(file), "Buyer\tpage 1\t[72 72 272 132]\tempty\n"
                                      "Seller\tpage 2\t[320 72 520 132]\tempty\n");
    EXPECT_EQ(readFileText(file), contractPdf());
    const std::string sample = setup.dir + "/sample.pdf";
    fs::copy_file(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", sample);
    EXPECT_EQ(setup.listFields(sample), "");
    // A signature dictionary without /Name: the name of the CMS signer's certificate.
    const std::string signedElsewhere =
        std::string(VK_CORPUS_DIR) + "/signed/pdfjs_signed_verified.pdf";
    if (fs::exists(signedElsewhere)) {
        EXPECT_EQ(setup.listFields(signedElsewhere),
                  "Signature1\tpage 1\t[0 0 0 0]\tsigned by test-pdf-signer, 2026-05-09 "
                  "00:00:00 +00:00\n");
    }

    const auto hinted = setup.run(file, {});
    EXPECT_EQ(hinted.out, "Success\n");
    EXPECT_NE(hinted.err.find("unsigned signature fields ('Buyer', 'Seller')"), std::string::npos)
        << hinted.err;
    EXPECT_NE(hinted.err.find("/field NAME"), std::string::npos) << hinted.err;
    // The new field has a generated name, as without prepared fields.
    const std::string listing = setup.listFields(file);
    EXPECT_EQ(countOf(listing, "\n"), 3u) << listing;
    EXPECT_NE(listing.find("\nSig"), std::string::npos) << listing;

    const auto quiet = setup.run(sample, {});
    EXPECT_EQ(quiet.out, "Success\n");
    EXPECT_EQ(quiet.err, "");
}

// The seed values of the field: required constraints refuse what cannot meet them (the file
// untouched), the others only fill in what the signer left open.
TEST(SignatureFields, SeedValuesOfTheField) {
    FieldSetup setup;
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    // A certificate as a hex string of its DER.
    const auto derHex = [](const std::string& pem) {
        const auto der = runProcess({"/usr/bin/openssl", "x509", "-in", pem, "-outform", "DER"});
        std::string hex = "<";
        for (unsigned char c : der.out)
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        return hex + ">";
    };
    const struct {
        std::string label;
        std::string seed;
        std::vector<std::string> args;
        std::string refusal; // empty: signs
        std::string inFile;  // signed: a pattern the update holds
    } cases[] = {
        {"format none of ours, required",
         "/SubFilter [/adbe.x509.rsa_sha1] /Ff 2",
         {},
         "seed value /SubFilter of field 'Buyer' requires /adbe.x509.rsa_sha1",
         ""},
        {"first format of ours",
         "/SubFilter [/adbe.x509.rsa_sha1 /ETSI.CAdES.detached]",
         {},
         "",
         "/SubFilter /ETSI.CAdES.detached"},
        {"digest none of ours, required",
         "/DigestMethod [/SHA512] /Ff 64",
         {},
         "seed value /DigestMethod of field 'Buyer' requires /SHA512",
         ""},
        {"reason not listed",
         "/Reasons [(Approved) (Reviewed)] /Ff 8",
         {"/reason", "Other"},
         "requires one of these reasons (/reason): 'Approved', 'Reviewed'",
         ""},
        {"listed reason",
         "/Reasons [(Approved) (Reviewed)] /Ff 8",
         {"/reason", "Reviewed"},
         "",
         "/Reason (Reviewed)"},
        {"no reason allowed",
         "/Reasons [()] /Ff 8",
         {"/reason", "Other"},
         "requires a signature without a reason",
         ""},
        {"reason as a default", "/Reasons [(Approved)]", {}, "", "/Reason (Approved)"},
        {"certification required",
         "/MDP << /P 2 >>",
         {},
         "requires a certifying signature with permission 2: give /certified-permission 2",
         ""},
        {"certification given",
         "/MDP << /P 2 >>",
         {"/certified-permission", "2"},
         "",
         "/TransformMethod /DocMDP"},
        {"timestamp required without a server",
         "/TimeStamp << /Ff 1 >>",
         {},
         "seed value /TimeStamp of field 'Buyer' requires a timestamp",
         ""},
        {"timestamp server of the field",
         "/TimeStamp << /URL (" + tsa.url() + ") /Ff 1 >>",
         {},
         "",
         ""},
        {"revocation data required",
         "/AddRevInfo true /Ff 32",
         {"/embed-revocation", "n"},
         "seed value /AddRevInfo of field 'Buyer' requires the revocation data",
         ""},
        {"another subject required",
         "/Cert << /Subject [<3000>] /Ff 1 >>",
         {},
         "seed value /Cert /Subject of field 'Buyer' requires another signing certificate",
         ""},
        {"our subject and issuer",
         "/Cert << /Subject [<3000> " + derHex(setup.pki.cert("signer")) + "] /Issuer [" +
             derHex(setup.pki.cert("ca")) + "] /Ff 3 >>",
         {},
         "",
         ""},
        {"key usage we lack",
         "/Cert << /KeyUsage [(1X1)] /Ff 32 >>",
         {},
         "requires a certificate with other key usages (this one has 110000000)",
         ""},
        {"key usage we have", "/Cert << /KeyUsage [(1X1) (11X0)] /Ff 32 >>", {}, "", ""},
        {"policy we lack",
         "/Cert << /OID [(1.2.3.4)] /Ff 4 >>",
         {},
         "seed value /Cert /OID of field 'Buyer' requires a certificate issued under another "
         "policy",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/seed.pdf";
        const std::string pdf = contractPdf("/SV << " + c.seed + " >>");
        writeFileText(file, pdf);
        auto args = c.args;
        args.insert(args.end(), {"/field", "Buyer"});
        const auto run = setup.run(file, args);
        if (!c.refusal.empty()) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.out.find(c.refusal), std::string::npos) << run.out;
            EXPECT_TRUE(readFileText(file) == pdf);
            continue;
        }
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string bytes = readFileText(file);
        if (!c.inFile.empty()) {
            EXPECT_NE(bytes.find(c.inFile), std::string::npos);
        }
        EXPECT_NE(setup.pdfsig(file).find("Signature is Valid."), std::string::npos);
        if (c.label == "timestamp server of the field") {
            // The token's attribute (id-aa-timeStampToken) in the signature.
            const auto cms = vktest::signedParts(file).cms;
            const std::string der(cms.begin(), cms.end());
            EXPECT_NE(der.find("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x0e"), std::string::npos);
        }
    }
    // The listing shows the constraints in short.
    const std::string file = setup.dir + "/listed.pdf";
    writeFileText(file, contractPdf("/SV << /Reasons [(Approved)] /SubFilter "
                                    "[/adbe.pkcs7.detached] /Ff 8 >>"));
    EXPECT_NE(setup.listFields(file).find("seed values: SubFilter, Reasons (required)"),
              std::string::npos)
        << setup.listFields(file);
}
