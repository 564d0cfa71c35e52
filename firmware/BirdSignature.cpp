#include "firmware/BirdSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

#include "base/Log.h"
#include "firmware/BirdFile.h"

namespace {

// libsodium picks its fastest code for this processor on initialisation; without it the hash
// runs on the portable code. Thread-safe and idempotent.
bool _sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string _hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// A small regular file read whole, at most `limit` bytes. Only regular files are opened, and
// without blocking: a FIFO put in the place of a key or signature must not hang the run.
// nullopt with `error` set when it cannot be read; with `missing` when it does not exist.
std::optional<std::string> _read_small_file(const std::string& path, size_t limit, std::string& error,
                                            bool& missing) {
  missing = false;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
    } else {
      error = std::strerror(errno);
    }
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "it is not a regular file";
    return std::nullopt;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = "it is not a regular file";
    return std::nullopt;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, size_t(n));
    if (bytes.size() > limit) {
      close(fd);
      error = "it is larger than " + std::to_string(limit) + " bytes";
      return std::nullopt;
    }
  }
  close(fd);
  return bytes;
}

bool _is_decimal(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + uint64_t(c - '0');
  }
  if (result > 0xFFFFFFFFu) return false;
  value = uint32_t(result);
  return true;
}

bool _is_serial(const std::string& text, uint32_t& value) {
  if (text.size() != 8) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    result = (result << 4) | uint32_t(digit);
  }
  value = result;
  return true;
}

}  // namespace

const char* SignatureStatusName(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::None: return "none";
    case SignatureStatus::Unverified: return "unverified";
    case SignatureStatus::Valid: return "valid";
    case SignatureStatus::Invalid: return "invalid";
  }
  return "invalid";
}

bool ParseBirdComment(const std::string& text, BirdComment& out, std::string& error) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (fields.front() != kBirdCommentTag) {
    error = std::string("it does not start with \"") + kBirdCommentTag + "\"";
    return false;
  }
  BirdComment comment;
  bool haveBuild = false, haveVersion = false, haveModel = false, haveSerial = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == field.size()) {
      error = "\"" + field + "\" is not a name=value field";
      return false;
    }
    const std::string name = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    bool* seen = name == "build" ? &haveBuild : name == "version" ? &haveVersion : name == "model" ? &haveModel
                 : name == "serial" ? &haveSerial : nullptr;
    if (!seen) continue;  // a field of a later version of the grammar
    if (*seen) {
      error = "it names " + name + " twice";
      return false;
    }
    *seen = true;
    if (name == "build" && !_is_decimal(value, comment.build)) {
      error = "build=" + value + " is not a build number";
      return false;
    }
    if (name == "version") comment.version = value;
    if (name == "model") comment.model = value;
    if (name == "serial") {
      if (value == "generic") {
        comment.genericSerial = true;
      } else if (!_is_serial(value, comment.serialNumber)) {
        error = "serial=" + value + " is neither eight hexadecimal digits nor \"generic\"";
        return false;
      }
    }
  }
  for (auto [seen, name] : {std::pair{haveBuild, "build"}, std::pair{haveVersion, "version"},
                            std::pair{haveModel, "model"}, std::pair{haveSerial, "serial"}}) {
    if (!seen) {
      error = std::string("it does not name the ") + name;
      return false;
    }
  }
  out = comment;
  return true;
}

std::string BirdCommentFor(const BirdFile& bird, bool generic) {
  return std::string(kBirdCommentTag) + " build=" + std::to_string(bird.GetBuild()) + " version=" + bird.GetVersion() +
         " model=" + bird.GetModel() + " serial=" + (generic ? std::string("generic") : _hex8(bird.GetSerialNumber()));
}

bool TrustedKeys::AddFile(const std::string& path, std::string& error) {
  std::string why;
  bool missing = false;
  std::optional<std::string> bytes = _read_small_file(path, Minisign::kMaxPublicKeyFileBytes, why, missing);
  if (!bytes) {
    error = "Trusted key " + path + " cannot be read: " + (missing ? std::string("it does not exist") : why);
    return false;
  }
  Minisign::PublicKey key;
  key.source = path;
  if (!Minisign::ParsePublicKey(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), key, why)) {
    error = "Trusted key " + path + " is not a minisign public key: " + why;
    return false;
  }
  m_keys.push_back(key);
  Log::log(DEBUG_BirdFile, "BIRDFILE: trusted key %s from %s\n", Minisign::KeyIdText(key.keyId).c_str(), path.c_str());
  return true;
}

bool TrustedKeys::AddDirectory(const std::string& directory, std::string& error) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    // A policy that cannot be read must not silently become no policy.
    error = "Trusted-key directory " + directory + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0 && name[0] != '.') names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (!AddFile(directory + "/" + name, error)) return false;
  return true;
}

const Minisign::PublicKey* TrustedKeys::Find(const Minisign::KeyId& keyId) const {
  for (const Minisign::PublicKey& key : m_keys)
    if (key.keyId == keyId) return &key;
  return nullptr;
}

std::string SignaturePathFor(const std::string& imagePath) { return imagePath + ".minisig"; }

std::optional<std::string> ReadSignatureFile(const std::string& path, std::string& error) {
  bool missing = false;
  std::string why;
  std::optional<std::string> bytes = _read_small_file(path, Minisign::kMaxSignatureFileBytes, why, missing);
  if (!bytes && !missing) error = why;
  return bytes;
}

namespace {

// BLAKE2b-512 on a thread of its own, fed with copies of the pieces a loader reads: the hash of a
// large image then costs next to nothing beside inflating it on the loading thread. The queue is
// bounded, so a slow hash holds the reader back instead of holding the file in memory.
class BackgroundHash {
 public:
  BackgroundHash() {
    crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX);
    m_thread = std::thread([this] { Run(); });
  }
  ~BackgroundHash() {
    if (m_thread.joinable()) Final(nullptr);
  }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  void Update(const unsigned char* bytes, size_t length) {
    std::vector<unsigned char> piece(bytes, bytes + length);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_space.wait(lock, [this] { return m_queued < kMaxQueuedBytes; });
    m_queued += piece.size();
    m_pieces.push_back(std::move(piece));
    m_work.notify_one();
  }
  // Waits for the hash of everything fed; `digest` (64 bytes) may be null to just stop.
  void Final(unsigned char* digest) {
    {
      std::scoped_lock lock(m_mutex);
      m_done = true;
    }
    m_work.notify_one();
    m_thread.join();
    unsigned char ignored[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&m_state, digest ? digest : ignored, crypto_generichash_BYTES_MAX);
  }

 private:
  static constexpr size_t kMaxQueuedBytes = 4u << 20;

  void Run() {
    for (;;) {
      std::vector<unsigned char> piece;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_work.wait(lock, [this] { return m_done || !m_pieces.empty(); });
        if (m_pieces.empty()) return;
        piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        m_queued -= piece.size();
      }
      m_space.notify_one();
      crypto_generichash_update(&m_state, piece.data(), piece.size());
    }
  }

  crypto_generichash_state m_state{};  // touched by the thread only until it is joined
  std::mutex m_mutex;
  std::condition_variable m_work, m_space;
  std::deque<std::vector<unsigned char>> m_pieces;  // guarded by m_mutex
  size_t m_queued = 0;                              // guarded by m_mutex
  bool m_done = false;                              // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace

struct SignatureCheck::State {
  const TrustedKeys* keys = nullptr;
  std::string source;
  bool present = false;
  std::string unreadable;  // why the signature file cannot be used, before any key is asked
  Minisign::Signature signature;
  const Minisign::PublicKey* key = nullptr;
  std::unique_ptr<BackgroundHash> hash;
  std::vector<unsigned char> whole;  // the legacy form signs the file itself
  bool outOfMemory = false;
};

SignatureCheck::SignatureCheck(const TrustedKeys* keys, const std::optional<std::string>& signatureFile,
                               std::string source)
    : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.keys = keys;
  s.source = std::move(source);
  if (!signatureFile) return;
  s.present = true;
  std::string why;
  if (!Minisign::ParseSignature(reinterpret_cast<const unsigned char*>(signatureFile->data()), signatureFile->size(),
                                s.signature, why)) {
    s.unreadable = "the signature " + s.source + " is not a minisign signature: " + why;
    return;
  }
  if (keys) s.key = keys->Find(s.signature.keyId);
  if (s.key && s.signature.prehashed) {
    if (!_sodium_ready()) {
      s.unreadable = "the signature cannot be checked: libsodium did not start";
      s.key = nullptr;
      return;
    }
    s.hash = std::make_unique<BackgroundHash>();
  }
}

SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::SetUnreadable(const std::string& why) {
  m_state->present = true;
  m_state->unreadable = "the signature " + m_state->source + " cannot be read: " + why;
  m_state->key = nullptr;
}

bool SignatureCheck::WantsBytes() const { return m_state->key != nullptr && m_state->unreadable.empty(); }

void SignatureCheck::Update(const unsigned char* bytes, size_t length) {
  State& s = *m_state;
  if (!WantsBytes() || length == 0) return;
  if (s.signature.prehashed) {
    s.hash->Update(bytes, length);
    return;
  }
  if (s.outOfMemory) return;
  try {
    s.whole.insert(s.whole.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    s.outOfMemory = true;
    std::vector<unsigned char>().swap(s.whole);
  }
}

std::function<void(const unsigned char*, size_t)> SignatureCheck::Sink() {
  return [this](const unsigned char* bytes, size_t length) { Update(bytes, length); };
}

ImageNames ImageNamesOf(const BirdFile& bird) {
  ImageNames names;
  names.hasDescriptor = !bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty();
  if (!names.hasDescriptor) return names;
  names.build = bird.GetBuild();
  names.version = bird.GetVersion();
  names.model = bird.GetModel();
  names.serialNumber = bird.GetSerialNumber();
  return names;
}

SignatureVerdict SignatureCheck::Finish(const BirdFile& bird) { return Finish(ImageNamesOf(bird)); }

SignatureVerdict SignatureCheck::Finish(const ImageNames& bird) {
  State& s = *m_state;
  SignatureVerdict verdict;
  verdict.source = s.source;
  if (!s.present) return verdict;
  verdict.status = SignatureStatus::Invalid;
  if (!s.unreadable.empty()) {
    verdict.reason = s.unreadable;
    return verdict;
  }
  verdict.keyId = Minisign::KeyIdText(s.signature.keyId);
  verdict.trustedComment = s.signature.trustedComment;
  verdict.legacy = !s.signature.prehashed;
  if (!s.keys || s.keys->Empty()) {
    verdict.status = SignatureStatus::Unverified;
    verdict.reason = "no trusted key is configured";
    return verdict;
  }
  if (!s.key) {
    verdict.status = SignatureStatus::Unverified;
    verdict.reason = "it is signed by key " + verdict.keyId + ", which is not a trusted key";
    return verdict;
  }
  const Minisign::Signature& sig = s.signature;
  int checked = -1;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    s.hash->Final(digest);
    s.hash.reset();
    checked = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, s.key->key.data());
  } else if (s.outOfMemory) {
    verdict.reason = "there is not enough memory to check its legacy signature";
    return verdict;
  } else {
    checked = crypto_sign_verify_detached(sig.signature.data(), s.whole.data(), s.whole.size(), s.key->key.data());
    std::vector<unsigned char>().swap(s.whole);
  }
  if (checked != 0) {
    verdict.reason = "the image does not match its signature (changed after signing, or the signature of another file)";
    return verdict;
  }
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(), s.key->key.data()) != 0) {
    verdict.reason = "its trusted comment does not match its signature (changed after signing)";
    return verdict;
  }
  BirdComment comment;
  std::string why;
  if (!ParseBirdComment(sig.trustedComment, comment, why)) {
    verdict.reason = "its trusted comment does not name a bird file: " + why;
    return verdict;
  }
  if (!bird.hasDescriptor) {
    verdict.reason = "the image has no descriptor for its trusted comment to match";
    return verdict;
  }
  if (comment.build != bird.build) {
    verdict.reason = "its trusted comment names build " + std::to_string(comment.build) + ", the image is build " +
                     std::to_string(bird.build);
    return verdict;
  }
  if (comment.version != bird.version) {
    verdict.reason = "its trusted comment names version " + comment.version + ", the image is version " + bird.version;
    return verdict;
  }
  if (comment.model != bird.model) {
    verdict.reason = "its trusted comment names model " + comment.model + ", the image is for model " + bird.model;
    return verdict;
  }
  if (!comment.genericSerial && comment.serialNumber != bird.serialNumber) {
    verdict.reason = "its trusted comment names device " + _hex8(comment.serialNumber) + ", the image is for " +
                     _hex8(bird.serialNumber);
    return verdict;
  }
  verdict.status = SignatureStatus::Valid;
  return verdict;
}

bool LoadSignedBirdFile(BirdFile& bird, const std::string& path, const TrustedKeys* keys, SignatureVerdict& verdict) {
  const std::string signaturePath = SignaturePathFor(path);
  std::string error;
  const std::optional<std::string> signature = ReadSignatureFile(signaturePath, error);
  SignatureCheck check(keys, signature, signaturePath);
  if (!error.empty()) check.SetUnreadable(error);
  const bool loaded = check.WantsBytes() ? bird.Load(path.c_str(), check.Sink()) : bird.Load(path.c_str());
  verdict = check.Finish(bird);
  return loaded;
}

SignatureVerdict CheckBirdBytes(const unsigned char* bytes, size_t length, const BirdFile& bird,
                                const TrustedKeys* keys, const std::optional<std::string>& signatureFile,
                                const std::string& source) {
  SignatureCheck check(keys, signatureFile, source);
  check.Update(bytes, length);
  return check.Finish(bird);
}

bool SignatureAllowsDevice(const SignatureVerdict& verdict, uint32_t serialNumber, std::string& why) {
  switch (verdict.status) {
    case SignatureStatus::None:
      why = verdict.reason.empty() ? "it is not signed" : "it is not signed (" + verdict.reason + ")";
      return false;
    case SignatureStatus::Unverified:
    case SignatureStatus::Invalid:
      why = verdict.status == SignatureStatus::Unverified ? "its signature cannot be verified: " + verdict.reason
                                                          : "its signature is invalid: " + verdict.reason;
      return false;
    case SignatureStatus::Valid:
      break;
  }
  BirdComment comment;
  std::string error;
  if (!ParseBirdComment(verdict.trustedComment, comment, error)) {
    why = "its trusted comment does not name a bird file: " + error;
    return false;
  }
  if (!comment.genericSerial && comment.serialNumber != serialNumber) {
    why = "it is signed for device " + _hex8(comment.serialNumber) + ", not for " + _hex8(serialNumber);
    return false;
  }
  return true;
}

std::vector<std::string> DescribeSignature(const SignatureVerdict& verdict) {
  std::vector<std::string> lines;
  std::string line = "Signature: ";
  switch (verdict.status) {
    case SignatureStatus::None:
      line += "none";
      if (!verdict.source.empty()) line += " (no " + verdict.source + ")";
      break;
    case SignatureStatus::Unverified:
      line += "unverified, key " + verdict.keyId + " (" + verdict.reason + ")";
      break;
    case SignatureStatus::Valid:
      line += "valid, key " + verdict.keyId + (verdict.legacy ? " (legacy form)" : "");
      break;
    case SignatureStatus::Invalid:
      line += "INVALID" + (verdict.keyId.empty() ? std::string() : ", key " + verdict.keyId) + " (" + verdict.reason + ")";
      break;
  }
  lines.push_back(line);
  if (!verdict.trustedComment.empty()) lines.push_back("Trusted comment: " + verdict.trustedComment);
  return lines;
}

std::string SignatureSummary(const SignatureVerdict& verdict) {
  std::string text = SignatureStatusName(verdict.status);
  if (!verdict.keyId.empty()) text += " " + verdict.keyId;
  return text;
}
