// The signing tool on packages full of ELF files: real programs (native,
// 32-bit, big-endian, static, shared), the special placements, links,
// pipes, scripts and data; real dpkg-deb, fakeroot and ar; a scripted
// service whose every answer is known, so each file's signature can be
// compared with the exact text the service sent for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "elf_samples.h"
#include "pkg/elf/elf.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "scripted_server.h"
#include "sign_fixture.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Gives every index its own text, so a signature stored in the wrong file is noticed: index 2
// contains "MIIB15838signature+number/2==". It is no real PKCS#7 structure; these tests compare it
// only as text.
std::string pemFor(int i) {
  return "-----BEGIN PKCS7-----\nMIIB" + std::to_string(i * 7919) + "signature+number/" +
         std::to_string(i) + "==\n-----END PKCS7-----\n";
}

// The PEM text travels base64-encoded, which also keeps its line breaks out of the JSON string.
ScriptStep signReply(const std::string& pem) {
  return ScriptStep::reply(200, R"({"code":0,"message":"","data":{"sign_data":")" +
                                    ossl::base64Encode(asBytes(pem)) + R"("}})");
}

// The first index separates signing rounds: replies(100, 3) answers with numbers 100, 101 and 102,
// none of which occurs in a round that starts at 0.
std::vector<ScriptStep> replies(int first, int n) {
  std::vector<ScriptStep> out;
  for (int i = first; i < first + n; ++i) out.push_back(signReply(pemFor(i)));
  return out;
}

// Where a file's signature is expected: in a section of its own, or appended to the file.
enum class Place { kSection, kAppended };

struct ElfEntry {
  std::string rel;  // path in the package
  Place place;
  // With runs left true, an empty runner means that the program is started directly.
  std::vector<std::string> runner;  // empty with runs=false: not run
  bool runs = true;
};

// Cuts the value out without a JSON parser. The searched text is 8 characters long, so adding 8
// lands on the first character of the value, and base64 contains no quote that could end it early.
std::string dataField(const std::string& body) {
  auto at = body.find(R"("data":")");
  if (at == std::string::npos) return "";
  at += 8;
  return body.substr(at, body.find('"', at) - at);
}

std::string b64CodeDigest(const std::string& path) {
  auto code = codeDataFromReadelf(path);
  EXPECT_TRUE(code.ok()) << path;
  // An unreadable file has been recorded as a failure above; the empty text only avoids
  // dereferencing a missing result.
  return code ? ossl::base64Encode(*sha256::digest(*code)) : "";
}

// The signature an ELF file carries, read the way the verifier reads it.
std::pair<elf::Placement, std::string> signatureOf(const std::string& path) {
  auto eb = openElf(path);
  if (!eb) return {elf::Placement::None, "(refused by the reader)"};
  auto sig = eb->signature();
  if (!sig) return {elf::Placement::None, sig.error().message()};
  Bytes bytes = sig->bytes.value_or(Bytes{});
  return {sig->placement, std::string(bytes.begin(), bytes.end())};
}

int countSections(const std::string& path, const std::string& name) {
  auto eb = openElf(path);
  int n = 0;
  if (eb) {
    for (const auto& s : eb->sections()) n += s.name == name;
  }
  return n;
}

// Keeps the unsigned tree in root_ as the reference for later comparison. elves_ lists the
// expected signing requests in order, and files_ lists what goes into the package, including files
// that must stay unsigned.
class ElfPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fx_.path("root");
    fs::create_directories(root_ + "/usr/bin");
    fs::create_directories(root_ + "/usr/lib");
    // Fills both lists from one call so they cannot drift apart. The source is read at once, which
    // is why samples made in the local work directory may vanish when SetUp ends.
    auto add = [&](const std::string& rel, const std::string& src, Place place,
                   std::vector<std::string> runner = {}, bool runs = true) {
      files_.push_back({rel, readFile(src), "root:root", 0755});
      elves_.push_back({rel, place, std::move(runner), runs});
    };
    for (const char* name : {"native-pie", "native-nopie", "native-static", "i686-static",
                             "i686-dyn", "s390x-static", "ppc-dyn"}) {
      const auto& s = elfSample(name);
      add(std::string("usr/bin/") + name, s.path, Place::kSection, s.runner);
    }
    TempDir work;
    auto lib = compileC(work.path(), "libq.so", "gcc", {"-shared", "-fPIC"},
                        "int q(int x) { return x * 3; }\n");
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    add("usr/lib/libq.so.1", *lib, Place::kSection, {}, false);

    std::string noshdr = copyFile(elfSample("native-static").path, work / "noshdr");
    // Without a section table there is no place for a signature section, so the signature must be
    // appended. The program still runs, because loading goes by the program headers.
    dropSectionHeaders(noshdr);
    add("usr/bin/no-sections", noshdr, Place::kAppended);

    std::string appimage = work / "appimage";
    // The added .sig_key section is all that sets this file apart from native-pie, yet here the
    // signature is expected to be appended and not placed in a section.
    ASSERT_EQ(run({"objcopy", "--add-section", ".sig_key=" + elfSample("native-pie").path,
                   elfSample("native-pie").path, appimage})
                  .status,
              0);
    add("usr/bin/appimage-like", appimage, Place::kAppended);

    SynthElf bundle;
    bundle.sections.push_back({".text", 1, 6, Bytes(64, 0x90), 16});
    Bytes data(40, 0);
    data.reserve(data.size() +
                 std::size(elf::kBundleMarker));  // g++ 12 misreads the insert otherwise
    data.insert(data.end(), std::begin(elf::kBundleMarker), std::end(elf::kBundleMarker));
    bundle.sections.push_back({".data", 1, 3, data, 8});
    // The 64-byte ELF header and one 56-byte program header end at 120; rounded up to the 16-byte
    // alignment of .text that gives offset 128.
    bundle.segments.push_back({1, 5, 128, 64});  // .text, behind header and one entry
    writeBytes(work / "bundle", makeElf(bundle));
    add("usr/bin/bundle", work / "bundle", Place::kAppended, {}, false);

    // A set-user-ID program.
    add("usr/bin/suid", elfSample("native-nopie").path, Place::kSection);
    // add() has just appended this entry with mode 0755, so back() is the program to change.
    files_.back().mode = 04755;

    files_.push_back({"usr/bin/script", "#!/bin/sh\necho script\n", "root:root", 0755});
    // Starts with the ELF magic but is no ELF file, so it must come through unchanged. The literal
    // is split because the E would otherwise be read as part of the hexadecimal escape.
    files_.push_back({"usr/share/doc/q/data.bin", std::string("\x7f"
                                                              "ELF?not really",
                                                              14)});
    fs::create_symlink("native-pie", root_ + "/usr/bin/link-to-elf");
    fs::create_symlink("../bin/native-static", root_ + "/usr/lib/link-static");
    // Reading a pipe without a writer would block, so the signer has to recognise it by type and
    // carry it over.
    ASSERT_EQ(::mkfifo((root_ + "/usr/bin/pipe").c_str(), 0644), 0);

    // The walk visits entries in byte order, directories as they come.
    std::sort(elves_.begin(), elves_.end(),
              [](const ElfEntry& a, const ElfEntry& b) { return a.rel < b.rel; });
    buildDeb(root_, fx_.path("q.deb"), "q", files_, /*md5sums=*/true);
  }

  // Unpacks pkg into a new directory and checks every entry against the
  // input tree; replies[i] is what the service answered for the i-th ELF file.
  void checkSigned(const std::string& pkg, const std::vector<RecordedRequest>& reqs,
                   int firstReply) {
    // The directory is named after firstReply, so each call within a test needs a different value.
    std::string out = fx_.path("check-" + std::to_string(firstReply));
    ASSERT_EQ(run({"dpkg-deb", "-R", pkg, out}).status, 0);
    // Also shows that the symbolic links caused no extra requests, and makes the indexing below
    // valid.
    ASSERT_EQ(reqs.size(), elves_.size());
    for (std::size_t i = 0; i < elves_.size(); ++i) {
      const auto& e = elves_[i];
      SCOPED_TRACE(e.rel);
      const std::string orig = root_ + "/" + e.rel, got = out + "/" + e.rel;
      // Compared with the unsigned original in the second round as well: an existing signature
      // must not influence the digest that is sent.
      EXPECT_EQ(dataField(reqs[i].body), b64CodeDigest(orig));
      auto [version, pem] = signatureOf(got);
      EXPECT_EQ(version,
                e.place == Place::kSection ? elf::Placement::Section : elf::Placement::Appended);
      EXPECT_EQ(pem, pemFor(firstReply + static_cast<int>(i)));
      EXPECT_EQ(*codeDataFromReadelf(got), *codeDataFromReadelf(orig));
      // A signature section may occur once, or not at all when the signature is appended; a second
      // one would mean that signing again had added instead of replaced.
      EXPECT_LE(countSections(got, ".sig"), 1);
      if (e.runs) {
        std::vector<std::string> argv = e.runner;
        argv.push_back(got);
        auto r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "hello from a signed program\n");
      }
    }
    for (const char* same : {"usr/bin/script", "usr/share/doc/q/data.bin"}) {
      EXPECT_EQ(readFile(out + "/" + same), readFile(root_ + "/" + same)) << same;
    }
    EXPECT_EQ(fs::read_symlink(out + "/usr/bin/link-to-elf"), "native-pie");
    EXPECT_EQ(fs::read_symlink(out + "/usr/lib/link-static"), "../bin/native-static");
    EXPECT_TRUE(fs::is_fifo(out + "/usr/bin/pipe"));
    // Signing changed the ELF files, so this passes only if the checksum list in the package was
    // brought up to date with them.
    auto md5 = run({"md5sum", "-c", "DEBIAN/md5sums"}, out);
    EXPECT_EQ(md5.status, 0) << md5.out << md5.err;
    // Owners and modes (set-user-ID included) as in the input package.
    EXPECT_EQ(ownershipListing(pkg), ownershipListing(fx_.path("q.deb")));
  }

  SignFixture fx_;
  std::string root_;
  std::vector<PackageFile> files_;
  std::vector<ElfEntry> elves_;
};

TEST_F(ElfPackage, EveryElfFileSignedInItsPlacementAndResigningReplaces) {
  const int n = static_cast<int>(elves_.size());
  auto script = replies(0, n);
  // The package itself is signed after its files, so each round needs one reply more than there
  // are ELF files.
  script.push_back(signReply("-----BEGIN PKCS7-----\npackage\n-----END PKCS7-----\n"));
  auto again = replies(100, n);
  script.insert(script.end(), again.begin(), again.end());
  script.push_back(signReply("-----BEGIN PKCS7-----\npackage2\n-----END PKCS7-----\n"));
  ScriptedServer server(script, /*keepAlive=*/true);
  fx_.writeConfig(server.url());

  auto r = fx_.sign({"-f", "q.deb", "--conf", "sign.yaml", "-tsa", "-1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(r.out),
            (Lines{"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), elves_.size() + 1);
  checkSigned(fx_.path("signed_q.deb"), {reqs.begin(), reqs.end() - 1}, 0);

  // Signing the signed package again: every signature replaced, none added.
  r = fx_.sign({"-f", "signed_q.deb", "--conf", "sign.yaml"});
  ASSERT_EQ(r.status, 0) << r.out;
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2 * elves_.size() + 2);
  // The server's record runs on across both rounds. With twelve ELF files it holds 26 requests: 0
  // to 12 belong to the first round, 13 to 24 are the files of the second, and 25 is its package.
  std::vector<RecordedRequest> second(reqs.begin() + n + 1, reqs.end() - 1);
  checkSigned(fx_.path("signed_signed_q.deb"), second, 100);
  EXPECT_EQ(fx_.leftovers(), Lines{});
}

TEST_F(ElfPackage, ServiceFailureOnTheThirdFileEndsTheRunWith255) {
  auto script = replies(0, 2);
  // The HTTP status is a success; the refusal lies in the nonzero code, whose message must reach
  // the user.
  script.push_back(ScriptStep::reply(200, R"({"code":500,"message":"signing key offline"})"));
  ScriptedServer server(script, /*keepAlive=*/true);
  fx_.writeConfig(server.url());
  auto r = fx_.sign({"-f", "q.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(lines(r.out), (Lines{"0%", "10%", "30%", "signing key offline", "elf sign error"}));
  // Two accepted files and the refused one: no retry, and no request for the files after it.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(fs::exists(fx_.path("signed_q.deb")));
  EXPECT_EQ(fx_.leftovers(), Lines{});
}

TEST_F(ElfPackage, UndecodableReplyIsAFileFailure) {
  // Code 0 reports success, but "%%%" is not base64, so the failure arises while decoding the
  // reply and must end the run just as a refusal does.
  ScriptedServer server({ScriptStep::reply(200, R"({"code":0,"data":{"sign_data":"%%%"}})")});
  fx_.writeConfig(server.url());
  auto r = fx_.sign({"-f", "q.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(lines(r.out), (Lines{"0%", "10%", "30%", "DecodeString error", "elf sign error"}));
  EXPECT_EQ(fx_.leftovers(), Lines{});
}

}  // namespace
}  // namespace quorin::test
