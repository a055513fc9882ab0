// The package workflow around the ELF signing: one fakeroot session for the
// unpack and the rebuild, and the rebuilt package made to match its input
// everywhere signing did not change it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/deb/deb.h"
#include "pkg/sys/sys.h"

namespace quorin::sign {
namespace {

// How the fakeroot script itself finds its daemon and preload library.
constexpr const char* kFaked = "faked-sysv";
constexpr const char* kFakeLib = "libfakeroot-sysv.so";

std::vector<std::string> fakeLibDirs() {
  std::vector<std::string> dirs;
#ifdef QUORIN_MULTIARCH
  if (std::string_view(QUORIN_MULTIARCH).size())
    dirs.push_back("/usr/lib/" QUORIN_MULTIARCH "/libfakeroot");
#endif
  dirs.push_back("/usr/lib64/libfakeroot");
  dirs.push_back("/usr/lib32/libfakeroot");
  return dirs;
}

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(1, sep)) + p;
  return out;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The members' role: "debian-binary", "control" or "data".
std::string roleOf(const std::string& member) { return member.substr(0, member.find(".tar")); }

// dpkg-deb's name for the compressor of a member, nullopt when dpkg-deb
// cannot build with it.
std::optional<std::string> compressorOf(const std::string& member) {
  auto dot = member.find(".tar");
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = member.substr(dot + 4);
  if (ext.empty()) return "none";
  if (ext == ".gz") return "gzip";
  if (ext == ".xz") return "xz";
  if (ext == ".zst") return "zstd";
  return std::nullopt;
}

// The children compress and decompress with large tables (xz keeps tens of
// MiB of match-finder state) that they reach all over. glibc backs such
// allocations with huge pages when told to, which saves most of the TLB
// misses and page faults they cost; the bytes they write are the same.
// A setting the caller made already is kept.
std::string hugePageTunable() {
  const std::string knob = "glibc.malloc.hugetlb";
  std::string old = envOr("GLIBC_TUNABLES");
  if (old.find(knob + "=") != std::string::npos) return "GLIBC_TUNABLES=" + old;
  return "GLIBC_TUNABLES=" + knob + "=1" + (old.empty() ? "" : ":" + old);
}

}  // namespace

struct PackageWorkflow::State {
  sys::Child faked;                     // our own daemon, when we started one
  std::vector<std::string> sessionEnv;  // the environment of the dpkg-deb children
  std::vector<deb::ArMember> members;   // the input's
  std::string said;                     // the failed step's children's complaints

  sys::SpawnOptions session() const {
    sys::SpawnOptions o;
    o.env = sessionEnv;
    return o;
  }
};

PackageWorkflow::PackageWorkflow() = default;
PackageWorkflow::PackageWorkflow(PackageWorkflow&&) noexcept = default;
PackageWorkflow& PackageWorkflow::operator=(PackageWorkflow&&) noexcept = default;
PackageWorkflow::~PackageWorkflow() = default;

const std::string& PackageWorkflow::childMessages() const { return state_->said; }

bool PackageWorkflow::inputSigned() const {
  for (const auto& m : state_->members) {
    if (m.name == deb::kSignMember) return true;
  }
  return false;
}

void PackageWorkflow::discard() {
  if (state_) state_->faked.terminate();
}

Result<PackageWorkflow> PackageWorkflow::create() {
  if (!sys::findOnPath("dpkg-deb"))
    return Error("dpkg-deb is missing: install the Debian package dpkg");
  PackageWorkflow w;
  w.state_ = std::make_unique<State>();
  State& st = *w.state_;
  if (!envOr("FAKEROOTKEY").empty()) {
    st.sessionEnv = sys::environmentWith({hugePageTunable()});
    return w;
  }

  const auto faked = sys::findOnPath(kFaked);
  std::vector<std::string> libDirs;
  bool libFound = false;
  for (const auto& dir : fakeLibDirs()) {
    libDirs.push_back(dir);
    if (::access((dir + "/" + kFakeLib).c_str(), R_OK) == 0) libFound = true;
  }
  if (!faked || !libFound) return Error("fakeroot is missing: install the Debian package fakeroot");

  // The daemon in the foreground is our own child: it prints "KEY:PID" and
  // serves until it gets SIGTERM, when it removes its message queues.
  const std::string mode = "FAKED_MODE=unknown-is-root";
  sys::SpawnOptions daemon;
  daemon.env = sys::environmentWith({mode});
  daemon.captureStdout = true;
  daemon.forwardInterrupts = false;  // it is stopped last, after the children that use it
  // A run that is killed outright (SIGKILL) cannot stop the daemon itself:
  // the kernel does, through the parent-death signal setpriv sets on it.
  std::vector<std::string> argv{*faked, "--foreground"};
  if (auto setpriv = sys::findOnPath("setpriv")) {
    argv.insert(argv.begin(), {*setpriv, "--pdeathsig", "TERM"});
  }
  auto child = sys::Child::spawn(argv, daemon);
  if (!child) return Error("fakeroot: " + child.error().message());
  st.faked = std::move(*child);
  std::string line;
  char c = 0;
  while (line.size() < 64) {
    ssize_t n = ::read(st.faked.out(), &c, 1);
    if (n < 0 && errno == EINTR && !sys::interrupted()) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  st.faked.closeOut();
  const auto colon = line.find(':');
  const std::string key = line.substr(0, colon);
  if (colon == std::string::npos || key.empty() ||
      key.find_first_not_of("0123456789") != std::string::npos) {
    st.faked.terminate();
    return Error("fakeroot: the faked daemon did not start");
  }

  std::string libPath = joined(libDirs, ':');
  if (auto old = envOr("LD_LIBRARY_PATH"); !old.empty()) libPath += ":" + old;
  std::string preload = kFakeLib;
  if (auto old = envOr("LD_PRELOAD"); !old.empty()) preload += ":" + old;
  st.sessionEnv = sys::environmentWith({"FAKEROOTKEY=" + key, "LD_LIBRARY_PATH=" + libPath,
                                        "LD_PRELOAD=" + preload, mode, hugePageTunable()});
  return w;
}

Status PackageWorkflow::unpack(const std::string& deb, const std::string& workdir) {
  State& st = *state_;
  // As "dpkg-deb -R" unpacks, with one difference: the tree keeps the
  // archive's time on every directory. dpkg-deb runs tar without
  // --delay-directory-restore, so a directory whose time tar has set
  // already gets a new one when a symbolic link is placed in it at the end
  // (links that point upwards or to absolute paths are made last), and the
  // root gets one when DEBIAN is made in it. Here the control files come
  // first, and tar sets every directory's time once all else is in place.
  if (::mkdir(workdir.c_str(), 0777) != 0 && errno != EEXIST) {
    return Error("mkdir " + workdir + ": " + sys::errnoText(errno));
  }
  // What dpkg-deb and tar say when they fail is the reason the run gives.
  auto messages = sys::ChildMessages::create();
  if (!messages) return messages.error();
  sys::SpawnOptions session = st.session();
  session.errorFd = messages->fd();
  {
    auto control = sys::Child::spawn({"dpkg-deb", "-e", deb, workdir + "/DEBIAN"}, session);
    if (!control) return control.error();
    if (auto s = sys::checkExit(control->wait()); !s) {
      st.said = messages->oneLine();
      return s;
    }
  }
  // Read once dpkg-deb took the file for a package: what is not one is
  // named by dpkg-deb's own words.
  {
    auto input = deb::Package::open(deb);
    if (!input) return input.error();
    auto members = input->members();
    if (!members) return members.error();
    st.members = std::move(*members);
  }
  sys::SpawnOptions piped = session;
  piped.captureStdout = true;
  auto data = sys::Child::spawn({"dpkg-deb", "--fsys-tarfile", deb}, piped);
  if (!data) return data.error();
  sys::SpawnOptions extract = session;
  extract.stdinFd = data->out();
  extract.cwd = workdir;
  // tar reads and writes in 1 MiB records rather than 10 KiB ones: the page
  // cache then holds a large file in large pieces, which makes reading it
  // for its digests and removing it afterwards markedly cheaper.
  auto tar = sys::Child::spawn({"tar", "-x", "-p", "-f", "-", "-b", "2048",
                                "--warning=no-timestamp", "--delay-directory-restore"},
                               extract);
  data->closeOut();
  if (!tar) {
    data->terminate();
    return tar.error();
  }
  auto extracted = sys::checkExit(tar->wait());
  auto decoded = sys::checkExit(data->wait());
  if (!decoded || !extracted) st.said = messages->oneLine();
  if (!decoded) return decoded;
  return extracted;
}

Status PackageWorkflow::rebuild(const std::string& workdir, const std::string& out) {
  State& st = *state_;
  // The input's compressors; dpkg-deb either compresses both members alike
  // or the control member with gzip and the data member as asked.
  std::optional<std::string> control, data;
  for (const auto& m : st.members) {
    if (roleOf(m.name) == "control") control = compressorOf(m.name);
    if (roleOf(m.name) == "data") data = compressorOf(m.name);
  }
  std::vector<std::string> argv{"dpkg-deb"};
  if (data) {
    argv.push_back("-Z" + *data);
    if (control == "gzip" && *data != "gzip") argv.push_back("--no-uniform-compression");
  }
  argv.insert(argv.end(), {"-b", workdir, out});
  auto messages = sys::ChildMessages::create();
  if (!messages) return messages.error();
  sys::SpawnOptions session = st.session();
  session.errorFd = messages->fd();
  auto builder = sys::Child::spawn(argv, session);
  if (!builder) return builder.error();
  if (auto s = sys::checkExit(builder->wait()); !s) {
    st.said = messages->oneLine();
    return s;
  }

  if (!envOr("SOURCE_DATE_EPOCH").empty()) return okStatus();
  auto built = deb::Package::open(out, deb::Package::Access::kUpdate);
  if (!built) return built.error();
  auto members = built->members();
  if (!members) return members.error();
  for (const auto& m : *members) {
    for (const auto& in : st.members) {
      if (roleOf(in.name) != roleOf(m.name)) continue;
      if (auto s = built->setMemberDate(m, in.date); !s) return s;
      break;
    }
  }
  return built->close();
}

}  // namespace quorin::sign
