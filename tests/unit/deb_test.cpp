/*
 * Checks the package reader against the real tools: the same archive goes through the code under
 * test and through ar, and the digests, attached bytes or extracted members must agree. Archives
 * come from two sources, byte strings put together member by member in table functions and
 * packages built by dpkg-deb in a shell. A typical test writes one archive into its own temporary
 * directory, opens it with Package::open and compares the result with the table entry or with the
 * tool's output. The last test gathers the crafted tables again and runs them through readArTable,
 * so a case added to a table is tested there too. ar, dpkg-deb and a shell must be installed.
 */
#include "pkg/deb/deb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "ar_agreement.h"
#include "ar_craft.h"
#include "pkg/deb/ar_cursor.h"
#include "pkg/deb/ar_scan.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "test_util.h"

namespace quorin::deb {
namespace {

using test::arBsdMember;
using test::ArField;
using test::arHeader;
using test::arMember;
using test::kArMagic;

// Gives a SHA-256 digest as 64 characters of text. A package digest is the control member's digest
// followed by the data member's, so tables write it as hex("ctl") + hex("dat").
std::string hex(const std::string& s) { return *sha256::sha256Text(asBytes(s)); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The digest as our code computes it, or "FAIL" for the decompress error.
std::string ourDigest(const std::string& path) {
  auto dir = sys::TempDir::create("arDeb_");
  auto package = Package::open(path);
  // ASSERT macros need a void function, so the failure is recorded here and a text that matches no
  // digest is returned, which makes the caller's comparison fail as well.
  if (!package) {
    ADD_FAILURE() << package.error().message();
    return "OPEN FAILED";
  }
  auto r = package->packageDigest(dir->path());
  if (!r) {
    // "FAIL" stands for this one error. Any other message fails the test here, even where the
    // table expects "FAIL".
    EXPECT_EQ(r.error().message(), "decompress deb file error");
    return "FAIL";
  }
  return text(*r);
}

// Reads the table and plans the digest on its own descriptor, without computing one. Tests use it
// to see which route an archive takes, which the digest alone does not show.
DigestPlan::Kind planKind(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  // The size from fstat is handed to readArTable as the file's length, against which member sizes
  // are judged.
  struct stat st {};
  ::fstat(fd.get(), &st);
  return planPackageDigest(fd.get(), readArTable(fd.get(), static_cast<std::uint64_t>(st.st_size)))
      .kind;
}

// One archive with the digest that both ar and our code must give for it, and the route
// planPackageDigest must choose.
struct CraftCase {
  const char* name;
  std::string bytes;
  std::string expected;  // digest text or "FAIL"
  DigestPlan::Kind kind;
};

// A member that is missing adds nothing to the expected digest: without data it is hex("c") alone,
// and for an empty archive it is "". A member that is present but empty still adds the hash of no
// bytes, as in hex("c2") + hex("").
std::vector<CraftCase> craftedCases() {
  const auto M = kArMagic;
  // Receives the offset at which each long name starts in the name table. A member called "/" plus
  // that offset takes its name from there, which ties the headers below to the table built here.
  std::vector<std::size_t> off;
  std::string table =
      test::arNameTable({"control.tar.xz.with.a.long.name", "data.tar.zst.long"}, &off);
  // An ar header ends in a backquote and a newline; "xx" in their place makes the header invalid
  // while its size field stays good.
  ArField badFmag;
  badFmag.fmag = "xx";
  // The first control member is unpacked as a file without write permission, so the second one of
  // that name cannot be written over it except by root. That is why the expected result of that
  // case depends on geteuid().
  ArField mode0;
  mode0.mode = "0";
  // A blank date does not stop ar, so the digest is still hex("c"), but the plan leaves such an
  // archive to ar instead of reading it in place.
  ArField blankDate;
  blankDate.date = "";
  // Several names can begin with "control", and the greatest in byte order counts. Among
  // control.tar.xz, control and controlZ, the shortest is a prefix of the others and so sorts
  // first, then '.' (0x2e) sorts before 'Z' (0x5a), so controlZ wins; xcontrol does not begin with
  // the word and is passed over. The kind is not the same as the outcome: kFails entries expect
  // "FAIL", but kUnpack entries may succeed, since there ar has the last word.
  return {
      {"plain",
       M + arMember("debian-binary", "2.0\n") + arMember("control.tar.xz", "ctl") +
           arMember("data.tar.xz", "dat"),
       hex("ctl") + hex("dat"), DigestPlan::kMembers},
      {"repeated names: ar leaves the later member",
       M + arMember("control.tar.gz", "c1") + arMember("data.tar.xz", "d1") +
           arMember("control.tar.gz", "c2") + arMember("data.tar.xz", ""),
       hex("c2") + hex(""), DigestPlan::kMembers},
      {"several control names: the greatest in byte order wins",
       M + arMember("control.tar.xz", "x") + arMember("control", "plain") +
           arMember("controlZ", "Z") + arMember("data", "d") + arMember("xcontrol", "no"),
       hex("Z") + hex("d"), DigestPlan::kMembers},
      {"GNU names with slash, blank-ended names",
       M + arMember("control.tar/", "c") + arMember("data x", "d"), hex("c") + hex("d"),
       DigestPlan::kMembers},
      {"GNU long-name table",
       M + table + arMember("/" + std::to_string(off[0]), "C") +
           arMember("/" + std::to_string(off[1]), "D"),
       hex("C") + hex("D"), DigestPlan::kMembers},
      {"BSD names", M + arBsdMember("control.tar.xz", "CTL") + arBsdMember("data.tar.xz", "DAT"),
       hex("CTL") + hex("DAT"), DigestPlan::kMembers},
      {"no data member", M + arMember("control.tar.xz", "c"), hex("c"), DigestPlan::kMembers},
      {"empty archive", M, "", DigestPlan::kMembers},
      {"sign member is not digested",
       M + arMember("control.tar.xz", "c") + arMember("data.tar.xz", "d") + arMember("sign/", "S"),
       hex("c") + hex("d"), DigestPlan::kMembers},
      {"odd content at the end without its pad byte",
       M + arMember("control", "c1") + arHeader("data", 1) + "Y", hex("c1") + hex("Y"),
       DigestPlan::kMembers},
      // ar reads a header cut short as the end of the archive.
      {"header cut short", M + arMember("control", "ab") + arHeader("data", 3).substr(0, 30),
       hex("ab"), DigestPlan::kMembers},
      {"size larger than the file", M + arMember("control", "c") + arHeader("data", 100000) + "x",
       "FAIL", DigestPlan::kFails},
      {"size larger than the file, first member", M + arHeader("control.tar.xz", 5000) + "abc",
       "FAIL", DigestPlan::kFails},
      {"bad header terminator", M + arMember("control", "c") + arMember("data", "d", badFmag),
       "FAIL", DigestPlan::kFails},
      {"not an archive", "just some text, not an archive at all\n", "FAIL", DigestPlan::kUnpack},
      {"empty file", "", "FAIL", DigestPlan::kUnpack},
      {"thin archive", "!<thin>\n" + arMember("control", "c"), "FAIL", DigestPlan::kUnpack},
      {"member named ..", M + arMember("control", "c") + arMember("..", "x"), "FAIL",
       DigestPlan::kUnpack},
      {"empty member name", M + arMember("control", "c") + arMember("/", "x"), "FAIL",
       DigestPlan::kUnpack},
      {"long name without a table", M + arMember("/0", "c"), "FAIL", DigestPlan::kUnpack},
      {"unwritable mode, repeated",
       M + arMember("control", "c1", mode0) + arMember("control", "c2"),
       geteuid() == 0 ? hex("c2") : "FAIL", DigestPlan::kUnpack},
      {"blank date field", M + arMember("control", "c", blankDate), hex("c"), DigestPlan::kUnpack},
      {"symbol table first", M + arMember("/", std::string(4, '\0')) + arMember("control", "X"),
       hex("X"), DigestPlan::kUnpack},
  };
}

TEST(PackageDigest, CraftedArchivesMatchArAndSha256sum) {
  test::TempDir dir;
  for (const auto& c : craftedCases()) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "case.deb";
    test::writeFile(path, c.bytes);
    // Tests the table itself: an expected value that the installed ar does not confirm fails here,
    // before our code is blamed for it.
    EXPECT_EQ(test::digestByArTool(path), c.expected);
    EXPECT_EQ(ourDigest(path), c.expected);
    // A correct digest reached by the wrong route would pass the two checks above, so the route is
    // compared on its own.
    EXPECT_EQ(planKind(path), c.kind);
  }
}

// Damaged copies of a small archive that uses every naming form.
std::vector<std::string> damagedArchives() {
  std::vector<std::size_t> off;
  // The member "/0" takes the name at the start of the table, control.tar.xz.long.name.here.
  // data.tar.xz appears twice, once as a BSD name and once with a slash, so the rule for repeated
  // names is exercised across naming forms.
  std::string base = kArMagic + test::arNameTable({"control.tar.xz.long.name.here"}, &off) +
                     arMember("debian-binary", "2.0\n") + arMember("/0", "control content") +
                     arBsdMember("data.tar.xz", "data content!") + arMember("control", "c") +
                     arMember("data.tar.xz/", "dd");
  // The seed is fixed and the standard defines the sequence of mt19937, so each run builds the
  // same 120 archives and a reported case number can be looked up again. A standard distribution
  // in place of the remainders below would lose that between libraries.
  std::mt19937 rng(20240611);
  // The length must be given because the literal holds a zero byte: ten digits, five characters
  // from the blank to the newline, the zero, 'x' and 'a' make 18. Without it the string would end
  // after 15. Adjust the number when the literal changes.
  const std::string interesting = std::string("0123456789 /#`\n\0xa", 18);
  std::vector<std::string> out;
  for (int i = 0; i < 120; ++i) {
    std::string b = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Needs a non-empty b, since the remainder by zero is undefined; the check at the end of the
      // loop keeps that true for the next edit.
      std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0:
          // Digits, blanks and header punctuation often leave a header that still parses but says
          // something else, which random bytes seldom do.
          b[at] = interesting[rng() % interesting.size()];
          break;
        case 1:
          b[at] = static_cast<char>(rng());
          break;
        case 2:
          // Keeps the first `at` bytes. With at equal to 0 nothing is left, and the archive
          // becomes an empty file.
          b.resize(at);
          break;
      }
      // Stands outside the switch, so it leaves the edit loop and not just a case. The empty
      // string is still added to the result.
      if (b.empty()) break;
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Each damaged copy compared with what ar itself makes of it.
TEST(PackageDigest, DamagedArchivesMatchAr) {
  test::TempDir dir;
  // Counts how often each route was taken. Looking up a kind that did not occur gives 0, so the
  // checks at the end fail instead of passing over it.
  std::map<DigestPlan::Kind, int> kinds;
  const auto damaged = damagedArchives();
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    std::string path = dir / "damaged.deb";
    test::writeFile(path, damaged[i]);
    std::string want = test::digestByArTool(path);
    // No expected value is stored for these archives; ar's answer is the only reference. The test
    // stops at the first difference, and the case number is the index into damagedArchives().
    ASSERT_EQ(ourDigest(path), want) << "case " << i;
    ++kinds[planKind(path)];
  }
  // Read in place, refused in place, and left to ar: all three were compared.
  EXPECT_GT(kinds[DigestPlan::kMembers], 0);
  EXPECT_GT(kinds[DigestPlan::kFails], 0);
  EXPECT_GT(kinds[DigestPlan::kUnpack], 0);
}

// Builds a small package below root and writes it to out. The function returns void because the
// ASSERT macros require it. The path is put between single quotes for the shell, so root must not
// contain one.
void buildPackage(const std::string& root, const std::string& out, const std::string& compress) {
  // The doubled backslashes reach the shell as \n, which its printf turns into line ends. The
  // 300000 random bytes hardly compress, so the data member stays large whichever compressor is
  // chosen.
  ASSERT_EQ(
      test::sh(
          "mkdir -p '" + root + "/DEBIAN' '" + root +
          "/usr/share/doc/p' && "
          "printf 'Package: p\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: M <m@example.org>\\n"
          "Description: test\\n' > '" +
          root +
          "/DEBIAN/control' && "
          "head -c 300000 /dev/urandom > '" +
          root + "/usr/share/doc/p/blob'")
          .status,
      0);
  // --root-owner-group records root as the owner of the files, so the package can be built by an
  // ordinary user.
  auto r = test::run({"dpkg-deb", "-Z" + compress, "--root-owner-group", "-b", root, out});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A package that claims gigabytes it does not store is refused before any
// member of it is read; one that stores what it claims passes.
TEST(PackageDigest, PackagesThatAreMostlyHolesAreNotRead) {
  test::TempDir dir;
  const std::string path = dir / "huge.deb";
  test::writeFile(path, kArMagic + arMember("debian-binary", "2.0\n") +
                            arMember("control.tar.xz", "ctl") + arMember("data.tar.xz", "dat"));
  // The same bytes pass before the file is enlarged, so the later refusal is due to the missing
  // storage and not to the archive's contents.
  EXPECT_TRUE(Package::open(path)->checkStored().ok());
  // Makes the file 16 GiB long without writing data: 16 << 30 is 17179869184, the number expected
  // in the message below. The cast is needed because the shift would overflow an int.
  std::filesystem::resize_file(path, std::uint64_t(16) << 30);
  auto package = Package::open(path);
  // Opening still succeeds; the refusal belongs to checkStored and packageDigest, so open alone
  // does not tell a caller that the file is acceptable.
  ASSERT_TRUE(package.ok());
  auto stored = package->checkStored();
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(stored.error().is(kMostlyHoles));
  // rfind with start position 0 can match only at the front, so this is a prefix test. What
  // follows the comma in the message is not compared.
  EXPECT_EQ(stored.error().message().rfind("the file is mostly holes: 17179869184 bytes long, ", 0),
            0u)
      << stored.error().message();
  // packageDigest makes the check itself, so a caller who did not call checkStored first gets the
  // same error.
  auto digest = package->packageDigest(dir / "ar");
  ASSERT_FALSE(digest.ok());
  EXPECT_TRUE(digest.error().is(kMostlyHoles));
}

TEST(PackageDigest, RealPackagesMatchArAndSha256sum) {
  test::TempDir dir;
  std::vector<std::string> packages;
  for (const char* z : {"xz", "gzip", "zstd", "none"}) {
    std::string out = dir / (std::string("p-") + z + ".deb");
    buildPackage(dir / (std::string("root-") + z), out, z);
    packages.push_back(out);
  }
  // Whatever packages this machine has cached, a few of them.
  std::error_code ec;
  int cached = 0;
  // With the error_code argument a missing directory gives an empty range instead of an exception,
  // so machines without this cache run just the built packages. The limits on size and number keep
  // the test short.
  for (const auto& e : std::filesystem::directory_iterator("/var/cache/apt/archives", ec)) {
    if (e.path().extension() == ".deb" && e.file_size() < (8u << 20) && cached < 5) {
      packages.push_back(e.path());
      ++cached;
    }
  }
  for (const auto& p : packages) {
    SCOPED_TRACE(p);
    std::string want = test::digestByArTool(p);
    // Two digests of 64 characters. Without this check, "FAIL" on both sides or a digest of a
    // single member would count as agreement.
    ASSERT_EQ(want.size(), 128u);
    EXPECT_EQ(ourDigest(p), want);
    EXPECT_EQ(planKind(p), DigestPlan::kMembers);
  }

  // Attaching a signature changes neither the digest nor what dpkg-deb reads.
  std::string p = packages[0];
  // Taken before anything is attached, from the xz build, which is first in the list; that is why
  // the member listing checked further down has .xz names.
  std::string before = ourDigest(p);
  test::writeFile(dir / "sign", "first");
  auto deb = Package::open(p);
  ASSERT_TRUE(deb.ok());
  ASSERT_TRUE(deb->attach(dir / "sign"));
  // The sign file is rewritten under the same name, so the second attach meets a member called
  // sign that is already in the package.
  test::writeFile(dir / "sign", "second signature");
  ASSERT_TRUE(deb->attach(dir / "sign"));  // replaces, does not pile up
  EXPECT_EQ(ourDigest(p), before);
  EXPECT_EQ(test::digestByArTool(p), before);
  // Shows both the place and the number: sign comes after the data member, and only once although
  // it was attached twice.
  EXPECT_EQ(test::run({"ar", "t", p}).out, "debian-binary\ncontrol.tar.xz\ndata.tar.xz\nsign\n");
  // The package serves the file as it is now, not the table it was opened with.
  EXPECT_EQ(text(*deb->extract("sign")), "second signature");
  // Three members from dpkg-deb and one signature. deb was opened when there were only three, so
  // this fails if attach leaves the old table in the object.
  EXPECT_EQ(deb->table().members.size(), 4u);
  EXPECT_EQ(test::run({"dpkg-deb", "-I", p}).status, 0);
  EXPECT_EQ(test::run({"dpkg-deb", "-c", p}).status, 0);

  auto missing = deb->attach(dir / "no-such-file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "insert sign file to deb error");
  EXPECT_TRUE(missing.error().is(kInsertError));
}

// Archives only ar can rewrite as it does (a member of that name already,
// a long name, a name already in "name/" form, bytes behind the last
// member), and plain ones.
std::vector<std::string> attachCrafted() {
  // The contents have 4, 3 and 2 bytes, so one of them is followed by a pad byte. Most of the
  // archives below share these members and differ only in what is put around them.
  const std::string members = arMember("debian-binary", "2.0\n") +
                              arMember("control.tar.gz", "ccc") + arMember("data.tar.gz", "dd");
  std::vector<std::size_t> off;
  const std::string table = test::arNameTable({"a-rather-long-member-name"}, &off);
  return {
      kArMagic + members,
      kArMagic + members + arMember("sign", "old signature"),
      kArMagic + arMember("debian-binary/", "2.0\n") + arMember("x", "1"),
      kArMagic + members + "junk",
      kArMagic + table + arMember("/" + std::to_string(off[0]), "long") + members,
  };
}

// Attaching gives the bytes `ar -r` gives, whether the member is written
// here or left to ar: built and cached packages, signatures of odd and even
// length, and archives only ar can rewrite as it does (a member of that
// name already, a long name, a name already in "name/" form, bytes behind
// the last member).
TEST(Attach, GivesWhatArGives) {
  test::TempDir dir;
  // Either a path to a package on disk or the bytes of a crafted archive; the other half is empty,
  // and an empty path is what marks a crafted one.
  std::vector<std::pair<std::string, std::string>> archives;
  for (const char* z : {"xz", "gzip", "zstd", "none"}) {
    std::string out = dir / (std::string("p-") + z + ".deb");
    buildPackage(dir / (std::string("root-") + z), out, z);
    archives.emplace_back(out, "");
  }
  std::error_code ec;
  int cached = 0;
  for (const auto& e : std::filesystem::directory_iterator("/var/cache/apt/archives", ec)) {
    // The counter comes last in the condition, so files refused for their extension or size do not
    // use up one of the three places.
    if (e.path().extension() == ".deb" && e.file_size() < (8u << 20) && cached++ < 3) {
      archives.emplace_back(e.path(), "");
    }
  }
  for (const auto& bytes : attachCrafted()) archives.emplace_back("", bytes);

  int n = 0;
  for (const auto& [path, bytes] : archives) {
    // The texts serve as contents too: "odd" has 3 bytes and needs a pad byte behind it, "even"
    // has 4 and needs none.
    for (const std::string signature : {"odd", "even"}) {
      SCOPED_TRACE(path.empty() ? "crafted " + std::to_string(n) : path);
      SCOPED_TRACE(signature);
      // A new number for each archive and signature, so no attach starts from a file that an
      // earlier round has changed.
      const std::string ours = dir / ("ours-" + std::to_string(n));
      const std::string theirs = dir / ("theirs-" + std::to_string(n));
      ++n;
      for (const auto& p : {ours, theirs}) {
        if (path.empty()) {
          test::writeFile(p, bytes);
        } else {
          // Works on copies, since both attach and ar rewrite the archive they are given and the
          // originals may be the machine's cached packages.
          std::filesystem::copy_file(path, p, std::filesystem::copy_options::overwrite_existing);
        }
      }
      // Both sides read this one file under this one name, so whatever goes from it into the
      // member header is the same for both.
      test::writeFile(dir / "sign", signature);
      auto attached = Package::open(ours)->attach(dir / "sign");
      auto ar = test::run({"ar", "-r", theirs, dir / "sign"});
      // Failing together counts as agreement. The bytes are compared in that case too, so a failed
      // attach must leave the archive as a failed ar leaves it.
      ASSERT_EQ(attached.ok(), ar.status == 0) << ar.err;
      EXPECT_TRUE(test::readBytes(ours) == test::readBytes(theirs));
    }
  }
}

TEST(PackageDigest, RelativePathAndUnpackedFormLeaveNothingBehindButInDir) {
  test::TempDir dir;
  // A symbol table sends the digest through ar; the package path is relative.
  test::writeFile(dir / "rel.deb", kArMagic + arMember("/", std::string(4, '\0')) +
                                       arMember("control", "X") + arMember("data", "Y"));
  auto work = sys::TempDir::create("arDeb_");
  // The current directory belongs to the whole process, so it is saved here and put back before
  // the first ASSERT, which could return early and leave later tests in the temporary directory.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Opening and digesting both happen while the test's directory is current, because rel.deb names
  // the file only from there.
  auto r = Package::open("rel.deb")->packageDigest(work->path());
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The symbol table member sends the archive to ar but adds nothing to the digest.
  EXPECT_EQ(text(*r), hex("X") + hex("Y"));
}

// A want of "" is a member found with no content, which is a success and differs from nullopt.
struct ExtractCase {
  const char* name;
  std::string bytes;
  const char* member;
  std::optional<std::string> want;  // nullopt: "not found"
};

std::vector<ExtractCase> extractCases() {
  const auto M = kArMagic;
  // Of two members with the same name the first is taken, the reverse of the digest, where the
  // later one counts. replace(48, 10, ...) overwrites the size field, ten characters from byte 48
  // of the header; a sign there makes the size invalid even when the number is zero, and the walk
  // does not go on to the good member behind it. A member reaching past the end of the file stops
  // the walk in the same way.
  return {
      {"GNU slash", M + arMember("control.tar.xz", "c") + arMember("sign/", "PEM"), "sign", "PEM"},
      {"plain name", M + arMember("sign", "PEM2"), "sign", "PEM2"},
      {"first of two", M + arMember("sign", "one") + arMember("sign/", "two"), "sign", "one"},
      {"not a prefix match", M + arMember("signature", "x"), "sign", std::nullopt},
      {"empty content", M + arMember("sign", ""), "sign", ""},
      {"size larger than the file", M + arHeader("sign", 1000000) + "abc", "sign", std::nullopt},
      {"skipped member larger than the file",
       M + arHeader("data.tar.xz", 1u << 30) + "abc" + arMember("sign", "x"), "sign", std::nullopt},
      {"header cut short", M + arMember("a", "x") + arHeader("sign", 2).substr(0, 40), "sign",
       std::nullopt},
      {"size field not a number", M + arHeader("sign", 0).replace(48, 10, "-5        ") + "ab",
       "sign", std::nullopt},
      {"not an archive", std::string(200, 'z'), "sign", std::nullopt},
      // The global header is not examined.
      {"foreign global header", "XXXXXXXX" + arMember("sign", "s"), "sign", "s"},
      {"size field with a sign",
       M + arHeader("sign", 0).replace(48, 10, "-0        ") + arMember("sign", "x"), "sign",
       std::nullopt},
  };
}

TEST(Extract, MembersAndFailures) {
  test::TempDir dir;
  for (const auto& c : extractCases()) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir / "p.deb", c.bytes);
    auto r = Package::open(dir / "p.deb")->extract(c.member);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(text(*r), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // Damage to the archive and a member that is simply absent give the same message, so callers
      // cannot tell them apart by it.
      EXPECT_EQ(r.error().message(), "the extracted file was not found in the deb package");
    }
  }
  auto none = Package::open(dir / "missing.deb");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(kOpenError));
  EXPECT_FALSE(Package::open(dir.path()).ok());  // not a regular file
}

TEST(SignMembers, FindsEitherSignatureMember) {
  test::TempDir dir;
  const auto M = kArMagic;
  // Writes the archive and opens it afresh for each call. The Package is gone when the lambda
  // returns, so what signMembers gives back has to hold its own bytes.
  auto check = [&](const std::string& bytes) {
    test::writeFile(dir / "p.deb", bytes);
    return Package::open(dir / "p.deb")->signMembers();
  };
  // One name is plain and the other ends in a slash, and the next case swaps the form for
  // sign.tar.gz, so both forms are tried for it.
  auto both = check(M + arMember("sign.tar.gz", "old") + arMember("sign/", "new"));
  EXPECT_EQ(text(*both.legacy), "old");
  EXPECT_EQ(text(*both.sign), "new");

  auto legacyOnly = check(M + arMember("sign.tar.gz/", "old"));
  EXPECT_EQ(text(*legacyOnly.legacy), "old");
  EXPECT_FALSE(legacyOnly.sign.has_value());

  auto neither = check(M + arMember("control.tar.xz", "c"));
  EXPECT_FALSE(neither.legacy || neither.sign);
}

}  // namespace
}  // namespace quorin::deb

namespace quorin::deb {
namespace {

// The reason checkInstallerLayout gives, or "" when it passes.
std::string layoutOf(const std::string& bytes) {
  test::TempDir dir;
  test::writeFile(dir / "p.deb", bytes);
  auto s = Package::open(dir / "p.deb")->checkInstallerLayout();
  if (s) return "";
  // The common prefix is checked and then cut off, so the table holds just the part that differs
  // between cases.
  const std::string prefix = kLayoutError;
  EXPECT_TRUE(s.error().message().starts_with(prefix)) << s.error().message();
  return s.error().message().substr(prefix.size());
}

struct LayoutCase {
  const char* name;
  std::string bytes;
  std::string reason;  // "" when accepted
};

// The rules the cases pin down: debian-binary first, then control, then data, with names beginning
// in "_" allowed in between. Behind the data member a signature may follow, but no further name
// beginning with "control" or "data". The digest takes the greatest name in byte order, so with
// data.tar in front and dataz behind it would cover dataz while the first data member is another
// one.
std::vector<LayoutCase> layoutCases() {
  const auto M = kArMagic;
  const std::string v = arMember("debian-binary", "2.0\n");
  const std::string c = arMember("control.tar.xz", "CONTROL");
  const std::string d = arMember("data.tar.xz", "DATA");
  const std::string s = arMember("sign", "-----BEGIN PKCS7-----\n");
  // Reasons count members from 1, and a name table counts as a member, which is why it is reported
  // as member 1 when it stands in front of debian-binary.
  return {
      {"as dpkg-deb writes it", M + v + c + d, ""},
      {"signed", M + v + c + d + s, ""},
      {"GNU ar's trailing slash",
       M + v + arMember("control.tar.gz/", "C") + arMember("data.tar/", "D") +
           arMember("sign/", "S"),
       ""},
      {"underscore members anywhere",
       M + v + arMember("_gpgorigin", "g") + c + arMember("_gpgbuilder", "g") + d +
           arMember("_x", "x") + s,
       ""},
      {"every known compression",
       M + v + arMember("control.tar.zst", "C") + arMember("data.tar.lzma", "D"), ""},
      {"attacker's data in front of the signed one",
       M + v + c + arMember("data.tar.gz", "EVIL") + d + s,
       "member data.tar.xz follows the data member"},
      {"same name twice", M + v + c + arMember("data.tar.xz", "EVIL") + d + s,
       "member data.tar.xz follows the data member"},
      {"signed data moved behind the signature",
       M + v + c + arMember("data.tar", "EVIL") + s + arMember("dataz", "DATA"),
       "member dataz follows the data member"},
      {"attacker's control in front",
       M + v + arMember("control.tar.gz", "EVIL") + d + s + arMember("controlz", "CONTROL"),
       "member controlz follows the data member"},
      {"two control members", M + v + c + c + d,
       "member control.tar.xz stands where the data member belongs"},
      {"data before control", M + v + d + c,
       "member data.tar.xz stands where the control member belongs"},
      {"unknown member on the way", M + v + c + s + d,
       "member sign stands where the data member belongs"},
      {"unknown compression", M + v + arMember("control.tar.foo", "C") + d,
       "member control.tar.foo stands where the control member belongs"},
      {"bare control name", M + v + arMember("control", "C") + d,
       "member control stands where the control member belongs"},
      {"no data member", M + v + c, "no data member"},
      {"no control member", M + v, "no control member"},
      {"version member missing", M + c + d,
       "the first member is control.tar.xz, not debian-binary"},
      {"long-name table", M + test::arNameTable({"debian-binary-long-name"}, nullptr) + v + c + d,
       "member 1 has a name in an unusual form"},
      {"BSD long name behind the data", M + v + c + d + arBsdMember("data.tar.xz.more", "D"),
       "member 4 has a name in an unusual form"},
      {"blank inside a name", M + v + c + d + arMember("sign x", "S"),
       "member 4 has a name in an unusual form"},
      {"damaged header", M + v + c + arMember("data.tar.xz", "D", ArField{.fmag = "xx"}),
       "member 3 has a damaged header"},
      {"content past the end", M + v + c + arHeader("data.tar.xz", 99),
       "member 3 runs past the end of the file"},
      {"not an archive", "hello, world", "not an ar archive"},
  };
}

TEST(InstallerLayout, OnlyTheMembersTheDigestCoversAreRead) {
  for (const auto& k : layoutCases()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(layoutOf(k.bytes), k.reason);
  }
}

// Real packages in every form dpkg-deb writes, signed or not, and with the
// members an archive signer adds; dpkg-deb itself reads them all.
TEST(InstallerLayout, RealPackagesPass) {
  test::TempDir dir;
  for (const char* z : {"xz", "gzip", "zstd", "none"}) {
    SCOPED_TRACE(z);
    std::string out = dir / (std::string("p-") + z + ".deb");
    buildPackage(dir / (std::string("root-") + z), out, z);
    EXPECT_TRUE(Package::open(out)->checkInstallerLayout());
    test::writeFile(dir / "_gpgorigin", "origin");
    test::writeFile(dir / "sign", "signature");
    // ar puts the two members behind the data member, and GNU ar writes their names with a
    // trailing slash, so the second check sees a layout that dpkg-deb alone does not produce.
    ASSERT_EQ(test::run({"ar", "r", out, dir / "_gpgorigin", dir / "sign"}).status, 0);
    EXPECT_TRUE(Package::open(out)->checkInstallerLayout());
    EXPECT_EQ(test::run({"dpkg-deb", "-c", out}).status, 0);
  }
}

}  // namespace
}  // namespace quorin::deb

namespace quorin::deb {
namespace {

// Every crafted archive of these tests, read by the one cursor: each reader
// chooses members of its table at its offsets, and the package serves that
// table.
TEST(ArCursor, EveryReaderTakesItsMembersFromTheTable) {
  // The first half is just a label for the failure trace, so repeated labels such as "damaged" do
  // no harm.
  std::vector<std::pair<std::string, std::string>> archives;  // what, bytes
  for (const auto& c : craftedCases()) archives.emplace_back(c.name, c.bytes);
  for (auto& b : damagedArchives()) archives.emplace_back("damaged", std::move(b));
  for (auto& b : attachCrafted()) archives.emplace_back("attach", std::move(b));
  for (auto& c : extractCases()) archives.emplace_back(c.name, std::move(c.bytes));
  for (auto& c : layoutCases()) archives.emplace_back(c.name, std::move(c.bytes));

  test::TempDir dir;
  std::map<ArEnd, int> ends;
  for (const auto& [what, bytes] : archives) {
    SCOPED_TRACE(what);
    const std::string path = dir / "p.deb";
    test::writeFile(path, bytes);
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The length comes from the string just written, so this table is built independently of the
    // one Package::open makes for itself.
    const ArTable table = readArTable(fd.get(), bytes.size());
    // An empty string means that the readers agree; otherwise the text appears in the failure
    // message.
    EXPECT_EQ(test::readersDisagree(fd.get(), table), "");
    ++ends[table.end];

    auto package = Package::open(path);
    ASSERT_TRUE(package.ok());
    // Must be fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(package->table().members.size(), table.members.size());
    for (std::size_t i = 0; i < table.members.size(); ++i) {
      EXPECT_EQ(package->table().members[i].headerOffset, table.members[i].headerOffset);
      EXPECT_EQ(package->table().members[i].raw, table.members[i].raw);
    }
    EXPECT_EQ(package->table().end, table.end);
  }
  // Every way a walk ends was met, except a read error a file does not give.
  for (ArEnd end : {ArEnd::kEnd, ArEnd::kTrailingBytes, ArEnd::kBadSize, ArEnd::kPastEnd}) {
    EXPECT_GT(ends[end], 0) << static_cast<int>(end);
  }
}

}  // namespace
}  // namespace quorin::deb
