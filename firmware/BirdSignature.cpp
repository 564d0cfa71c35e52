/*
 * Checks a detached minisign signature against a bird file's bytes, then matches the signed
 * comment's build, version, model and serial number with the file's descriptor. A SignatureCheck
 * is built from the signature file and the trusted keys, takes the image bytes in file order, and
 * gives its verdict in Finish. Bytes come either through Update or, during a load, through Buffer
 * and Read, where a HashRing may hash them on a second thread. That thread and the check share one
 * hash state, so the ring must stop before the digest is taken. VerifyBirdFile avoids a full load:
 * it hashes the file while a DescriptorFinder picks the descriptor out of the inflating stream.
 */
#include "firmware/BirdSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <new>
#include <system_error>
#include <vector>

#include "base/Log.h"
#include "firmware/BirdFile.h"

namespace {

// libsodium picks its fastest code for this processor on initialisation; without it the hash
// runs on the portable code. Thread-safe and idempotent.
bool _sodium_ready() {
  // sodium_init returns 0 the first time and 1 when the library is already running, so both count
  // as ready; only a negative result is a failure. The static keeps the first answer for later
  // calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Pads to eight digits, so 0x1F gives "0000001F": _is_serial accepts no other length when the text
// is read back.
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
    // A missing file leaves `error` untouched and is told through `missing` alone, so callers can
    // treat "not there" differently from "there but unreadable".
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
  // O_NONBLOCK covers the gap since the stat above: if the path has become a FIFO meanwhile, this
  // open returns at once instead of waiting for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  // Checked again on the descriptor, because the path may name another file than the one stat saw.
  // From here on the answer belongs to the file that is really read.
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
    // Tested after each piece rather than from the size in stat, so a file that grows while it is
    // read is stopped too. A file of exactly `limit` bytes passes, and at most one buffer more
    // than the limit is held.
    if (bytes.size() > limit) {
      close(fd);
      error = "it is larger than " + std::to_string(limit) + " bytes";
      return std::nullopt;
    }
  }
  close(fd);
  return bytes;
}

// Ten digits are the most a 32-bit number needs, and they cannot overflow the 64-bit sum.
// 4294967295 is accepted and 4294967296 refused; `value` is left alone on failure.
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

// Each digit shifts the result by four bits: "40F5849A" runs through 0x4, 0x40, 0x40F and ends as
// 0x40F5849A. Exactly eight digits fill the 32 bits; lower case is accepted as well.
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
  // Reached only by a value outside the enumeration, which then reads as a failed signature and
  // not as a good one.
  return "invalid";
}

// Splits at each single space, then takes the fields one by one into a local comment. Two spaces
// in a row make an empty field, which is refused for having no "=". Empty text gives one empty
// field, so front() exists and the tag test refuses it.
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
    // The first "=" divides the field, so a value may hold further ones: "version=a=b" gives the
    // version "a=b". Fields with unknown names must have this form too.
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
    // A second value for a known name is refused rather than letting the first or last win, so the
    // text has one reading only.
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
  // Reports the first gap in this fixed order: a comment with only build=1400 and model=Oak fails
  // with "it does not name the version".
  for (auto [seen, name] : {std::pair{haveBuild, "build"}, std::pair{haveVersion, "version"},
                            std::pair{haveModel, "model"}, std::pair{haveSerial, "serial"}}) {
    if (!seen) {
      error = std::string("it does not name the ") + name;
      return false;
    }
  }
  // The caller's comment is written only here, so a failed parse leaves it as it was.
  out = comment;
  return true;
}

// Must stay in the grammar of ParseBirdComment. For the text to be read back, the version and
// model have to be non-empty and free of spaces.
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
  // Reached only with a parsed key, so a failure leaves the list unchanged. Duplicates are not
  // filtered; Find returns the one added first.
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
    // The length test and the dot test leave out ".pub" itself and hidden files such as
    // ".old.pub".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0 && name[0] != '.') names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order. Sorting fixes which of two keys with the same ID is found first,
  // and which bad file is reported.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (!AddFile(directory + "/" + name, error)) return false;
  // A bad key file ends the loop above at once; keys added before it stay in the list.
  return true;
}

// The pointer leads into m_keys, so adding a key may invalidate it. A SignatureCheck keeps such a
// pointer, and the key list must therefore outlive the check and stay unchanged meanwhile.
const Minisign::PublicKey* TrustedKeys::Find(const Minisign::KeyId& keyId) const {
  for (const Minisign::PublicKey& key : m_keys)
    if (key.keyId == keyId) return &key;
  return nullptr;
}

std::string SignaturePathFor(const std::string& imagePath) { return imagePath + ".minisig"; }

// Three outcomes: bytes, nullopt with `error` empty (no signature), or nullopt with `error` set
// (one that cannot be used). Callers tell the last two apart by `error`, so it should be empty on
// entry.
std::optional<std::string> ReadSignatureFile(const std::string& path, std::string& error) {
  bool missing = false;
  std::string why;
  std::optional<std::string> bytes = _read_small_file(path, Minisign::kMaxSignatureFileBytes, why, missing);
  if (!bytes && !missing) error = why;
  return bytes;
}

namespace {

// Size of one read: each of the ring's four buffers has it, 1 MiB together, as do the single
// buffer and the pieces of VerifyBirdFile.
constexpr size_t kReadPiece = 256 * 1024;

// Whether a thread of ours can run beside the loading one.
bool _second_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this thread may use, not those of the machine: pinned
  // to one of eight, it gets false. The hardware count serves only when the mask cannot be had.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency() > 1;
  return CPU_COUNT(&set) > 1;
}

// The loader's read buffers, hashed with BLAKE2b-512 by a thread of its own where they lie: the
// loader reads into one buffer and inflates it while the thread hashes those read before. A buffer
// is lent out again only once it is hashed, so a slow hash holds the reader back instead of the
// file piling up in memory.
class HashRing {
 public:
  // The state must be initialised already and must outlive the ring. From here until Stop returns,
  // only the ring's thread may touch it.
  explicit HashRing(crypto_generichash_state& state)
      : m_state(state), m_storage(new unsigned char[kBuffers * kReadPiece]), m_thread([this] { Run(); }) {}
  // Joins the thread before the buffers and the mutex go away, since Run uses both.
  ~HashRing() { Stop(); }
  HashRing(const HashRing&) = delete;
  HashRing& operator=(const HashRing&) = delete;

  // Lends the buffers in turn, 0, 1, 2, 3 and then 0 again. The fifth call therefore waits if the
  // pieces read into buffer 0 are not hashed yet.
  unsigned char* Lend(size_t& capacity) {
    const size_t index = m_next;
    m_next = (m_next + 1) % kBuffers;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_space.wait(lock, [&] { return m_queued[index] == 0; });
    }
    m_lent = index;
    capacity = kReadPiece;
    return m_storage.get() + index * kReadPiece;
  }
  // Bytes in the buffer lent last.
  void Hash(const unsigned char* bytes, size_t length) {
    {
      std::scoped_lock lock(m_mutex);
      // Counted under the same lock that queues the piece, so the thread cannot finish a piece
      // before it is counted. One buffer may hold several pieces, hence a count and not a flag.
      ++m_queued[m_lent];
      m_pieces.push_back(Piece{m_lent, bytes, length});
    }
    m_work.notify_one();
  }
  // Returns once everything queued is hashed; the state is then the caller's again.
  void Stop() {
    // Makes a second call do nothing, as when the destructor follows an explicit Stop.
    if (!m_thread.joinable()) return;
    {
      std::scoped_lock lock(m_mutex);
      // Set under the lock so that the change cannot fall between the thread's test of its
      // condition and its going to sleep, where the wake-up would be lost.
      m_done = true;
    }
    m_work.notify_one();
    m_thread.join();
  }

 private:
  static constexpr size_t kBuffers = 4;
  struct Piece {
    size_t buffer;
    const unsigned char* bytes;
    size_t length;
  };

  void Run() {
    for (;;) {
      Piece piece{};
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_work.wait(lock, [this] { return m_done || !m_pieces.empty(); });
        // The thread ends only on an empty queue: pieces still waiting when Stop is called are
        // hashed first.
        if (m_pieces.empty()) return;
        piece = m_pieces.front();
        m_pieces.pop_front();
      }
      // Runs without the lock, so the loader can queue more meanwhile. One thread taking pieces
      // from the front keeps the hash in file order, which the digest depends on.
      crypto_generichash_update(&m_state, piece.bytes, piece.length);
      {
        std::scoped_lock lock(m_mutex);
        // Given back only after the update above; any sooner and the loader could overwrite bytes
        // still being hashed.
        --m_queued[piece.buffer];
      }
      m_space.notify_one();
    }
  }

  crypto_generichash_state& m_state;  // the thread's until Stop returns
  std::unique_ptr<unsigned char[]> m_storage;  // left unfilled: every byte is read into first
  size_t m_next = 0;  // the loader's side only
  size_t m_lent = 0;  // the loader's side only
  std::mutex m_mutex;
  std::condition_variable m_work, m_space;
  std::deque<Piece> m_pieces;                // guarded by m_mutex
  std::array<int, kBuffers> m_queued{};      // pieces of each buffer not hashed yet; guarded by m_mutex
  bool m_done = false;                       // guarded by m_mutex
  // Declared last because members are initialised in this order: Run starts at once and needs the
  // mutex, the queue and the counts to exist.
  std::thread m_thread;
};

// Follows a block container as it inflates, piece by piece, to its first descriptor block that
// lies whole inside it: the descriptor a load of the file finds.
class DescriptorFinder {
 public:
  // False once no more bytes are needed.
  bool Feed(const unsigned char* bytes, size_t length) {
    // Offsets count from the start of the container, whatever the piece boundaries. If the first
    // block states 100 content bytes, its header lies at 4 to 8, its content starts at 9, and
    // m_next moves to 109. One piece may hold several blocks, so the loop goes on until it needs
    // bytes that have not come yet.
    const uint64_t end = m_seen + length;
    while (!m_found) {
      if (m_phase == Phase::Header) {
        Copy(bytes, end, m_next, m_header, sizeof m_header);
        // A header split between pieces stays half filled; the next call adds the remaining bytes,
        // as Copy continues from m_seen.
        if (end < m_next + sizeof m_header) break;
        m_type = uint8_t(m_header[0] & BIRD_FILE_TYPE_MASK);
        m_length = GetInt(m_header + 1);
        m_phase = m_type == BirdFile::BLOCK_DESCRIPTOR ? Phase::Descriptor : Phase::Content;
      }
      const uint64_t content = m_next + sizeof m_header;
      if (m_phase == Phase::Descriptor)
        Copy(bytes, end, content, m_fields, std::min<uint64_t>(m_length, sizeof m_fields));
      // A block counts only when its last byte has arrived. One whose stated length runs past the
      // end of the container is thus not taken for a descriptor.
      if (end < content + m_length) break;
      if (m_phase == Phase::Descriptor) {
        m_found = true;
        break;
      }
      m_next = content + m_length;
      m_phase = Phase::Header;
    }
    m_seen = end;
    return !m_found;
  }

  // The descriptor's names, read as a load reads them.
  ImageNames Names() const {
    ImageNames names;
    if (!m_found) return names;
    // A container of the descriptor alone, short ones padded with spaces as a load reads them.
    unsigned char container[4 + 5 + BirdFile::DESCRIPTOR_SIZE + 4] = {0, 0, 0, 1, BirdFile::BLOCK_DESCRIPTOR, 0, 0, 0,
                                                                        BirdFile::DESCRIPTOR_SIZE};
    // The content starts after the 4-byte block count and the 5-byte block header, at offset 9.
    // Filling with spaces comes first, so a short descriptor overwrites only its own part.
    std::memset(container + 9, ' ', BirdFile::DESCRIPTOR_SIZE);
    std::memcpy(container + 9, m_fields, std::min<uint64_t>(m_length, BirdFile::DESCRIPTOR_SIZE));
    BirdFile bird;
    bird.ScanBlocks(container, sizeof container);
    return ImageNamesOf(bird);
  }

 private:
  enum class Phase { Header, Descriptor, Content };

  // The part of [at, at + count) of the container that this piece holds, to `out`.
  void Copy(const unsigned char* bytes, uint64_t end, uint64_t at, unsigned char* out, uint64_t count) const {
    // Takes the overlap of the wanted range with this piece. For a header at 4 to 8 and a first
    // piece of 6 bytes, bytes 4 and 5 go to out[0] and out[1]; the next piece starts at 6 and adds
    // three bytes from out[2] on. Without an overlap nothing is copied.
    const uint64_t from = std::max(at, m_seen), to = std::min(at + count, end);
    if (from < to) std::memcpy(out + (from - at), bytes + (from - m_seen), size_t(to - from));
  }

  uint64_t m_seen = 0;  // container bytes fed so far
  uint64_t m_next = 4;  // where the next block starts, after the block count
  Phase m_phase = Phase::Header;
  unsigned char m_header[5] = {};
  uint8_t m_type = 0;
  // Held in 64 bits, so that adding a large stated length to an offset does not wrap.
  uint64_t m_length = 0;
  unsigned char m_fields[BirdFile::DESCRIPTOR_SIZE] = {};
  bool m_found = false;
};

}  // namespace

struct SignatureCheck::State {
  const TrustedKeys* keys = nullptr;
  std::string source;
  bool present = false;
  std::string unreadable;  // why the signature file cannot be used, before any key is asked
  Minisign::Signature signature;
  // Points into `keys`. Null when no trusted key matches, and then the image bytes are not wanted.
  const Minisign::PublicKey* key = nullptr;
  crypto_generichash_state hash{};   // of a prehashed signature by a trusted key
  // Declared after `hash`, so it is destroyed first: its thread is joined while the state it
  // writes to still exists.
  std::unique_ptr<HashRing> ring;    // hashing the loader's buffers, while it runs
  std::vector<unsigned char> buffer;  // the loader's buffer without a ring
  std::vector<unsigned char> whole;  // the legacy form signs the file itself
  bool outOfMemory = false;
};

// Settles from the signature file alone whether the image bytes matter. Without a parsed signature
// by a trusted key, `key` stays null, WantsBytes is false and Finish decides without a hash.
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
    // The prehashed form signs an unkeyed 64-byte BLAKE2b digest. The digest length enters the
    // hash itself, so Finish must ask for the same length.
    crypto_generichash_init(&s.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

// Defined here because State is an incomplete type in the header, and the unique_ptr needs the
// whole type to delete it.
SignatureCheck::~SignatureCheck() = default;

// Finish looks at `unreadable` before anything parsed, so neither key ID nor trusted comment
// reaches the verdict. Resetting the ring waits for its thread to end.
void SignatureCheck::SetUnreadable(const std::string& why) {
  m_state->present = true;
  m_state->unreadable = "the signature " + m_state->source + " cannot be read: " + why;
  m_state->key = nullptr;
  m_state->ring.reset();
}

bool SignatureCheck::WantsBytes() const { return m_state->key != nullptr && m_state->unreadable.empty(); }

// Hashes in the calling thread, or for the legacy form collects the bytes, as the signature is
// then over the file itself. Must not be called while a ring runs, since the ring's thread owns
// the hash state.
void SignatureCheck::Update(const unsigned char* bytes, size_t length) {
  State& s = *m_state;
  if (!WantsBytes() || length == 0) return;
  if (s.signature.prehashed) {
    crypto_generichash_update(&s.hash, bytes, length);
    return;
  }
  if (s.outOfMemory) return;
  try {
    s.whole.insert(s.whole.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    s.outOfMemory = true;
    // The swap gives the memory back, which clear() would not do, so a load can go on. The flag
    // makes Finish report the shortage instead of checking part of a file.
    std::vector<unsigned char>().swap(s.whole);
  }
}

unsigned char* SignatureCheck::Buffer(size_t& capacity) {
  State& s = *m_state;
  // A ring is tried only before the single buffer exists. If it cannot be made, the buffer is
  // filled below and later calls stay with it, so the way of hashing does not change in mid-file.
  if (WantsBytes() && s.signature.prehashed && !s.ring && s.buffer.empty() && _second_processor()) {
    try {
      s.ring = std::make_unique<HashRing>(s.hash);
    } catch (const std::system_error&) {
      // No thread to be had: the hash runs in the loading thread.
    } catch (const std::bad_alloc&) {
      // Nor the ring's buffers: one buffer, hashed in the loading thread, may still fit.
    }
  }
  if (s.ring) return s.ring->Lend(capacity);
  if (s.buffer.empty()) s.buffer.resize(kReadPiece);
  capacity = s.buffer.size();
  return s.buffer.data();
}

// The bytes must lie in the buffer that Buffer gave out last: the ring books them to that buffer
// and hashes them in place later.
void SignatureCheck::Read(const unsigned char* bytes, size_t length) {
  State& s = *m_state;
  if (s.ring && length > 0) {
    s.ring->Hash(bytes, length);
    return;
  }
  Update(bytes, length);
}

std::function<void(const unsigned char*, size_t)> SignatureCheck::Sink() {
  // Captures `this`, so the check must outlive the function it returns.
  return [this](const unsigned char* bytes, size_t length) { Update(bytes, length); };
}

ImageNames ImageNamesOf(const BirdFile& bird) {
  ImageNames names;
  // Kept as a flag of its own so that a missing descriptor is not mistaken for one with build 0
  // and empty names.
  names.hasDescriptor = !bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty();
  if (!names.hasDescriptor) return names;
  names.build = bird.GetBuild();
  names.version = bird.GetVersion();
  names.model = bird.GetModel();
  names.serialNumber = bird.GetSerialNumber();
  return names;
}

SignatureVerdict SignatureCheck::Finish(const BirdFile& bird) { return Finish(ImageNamesOf(bird)); }

// Goes from what the signature file alone decides to the signature, the trusted comment and the
// descriptor, and stops at the first failure. Ask once, after the last byte: taking the digest
// uses up the hash state, and the legacy path releases the collected bytes.
SignatureVerdict SignatureCheck::Finish(const ImageNames& bird) {
  State& s = *m_state;
  SignatureVerdict verdict;
  verdict.source = s.source;
  if (!s.present) return verdict;
  // Set before the checks, so a return that gives only a reason means invalid. Valid is assigned
  // only at the very end.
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
    s.ring.reset();  // every byte read is hashed once it returns
    crypto_generichash_final(&s.hash, digest, sizeof digest);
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
  // The second signature covers the 64 bytes of the first followed by the trusted comment. This
  // ties the comment to this one signature: an edited comment, or one taken from another file,
  // fails here.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(), s.key->key.data()) != 0) {
    verdict.reason = "its trusted comment does not match its signature (changed after signing)";
    return verdict;
  }
  // The comment is read only now that its own signature has held, so the comparisons below rest on
  // text the key holder signed.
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
  // "serial=generic" waives only this comparison; build, version and model have matched by now in
  // either case.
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
  // Built before the load because the signature decides whether the loader has to hand over its
  // bytes at all.
  SignatureCheck check(keys, signature, signaturePath);
  if (!error.empty()) check.SetUnreadable(error);
  const bool loaded = check.WantsBytes() ? bird.Load(path.c_str(), check) : bird.Load(path.c_str());
  // Asked even when the load failed; names are then taken from whatever `bird` holds.
  verdict = check.Finish(bird);
  return loaded;
}

bool VerifyBirdFile(const std::string& path, const std::string& signaturePath, const TrustedKeys& keys,
                    SignatureVerdict& verdict, std::string& error) {
  error = BirdFile::FileProblem(path.c_str());
  if (!error.empty()) return false;
  std::string why;
  const std::optional<std::string> signature = ReadSignatureFile(signaturePath, why);
  SignatureCheck check(&keys, signature, signaturePath);
  if (!why.empty()) check.SetUnreadable(why);
  DescriptorFinder finder;
  // When no bytes are wanted the file is not read again. The finder then yields empty names, but
  // Finish returns before it looks at them.
  if (check.WantsBytes()) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) close(fd);
      error = "cannot be read";
      return false;
    }
    // O_NONBLOCK was only for the open; with a regular file confirmed, the flag is cleared for
    // plain blocking reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    z_stream stream{};
    bool inflating = inflateInit(&stream) == Z_OK;
    std::vector<unsigned char> piece(kReadPiece), scratch(64 * 1024);
    uint64_t offset = 0;
    bool failed = false;
    for (;;) {
      const ssize_t n = read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      // Hashes the whole piece, header included, and goes on after the inflating has ended: the
      // signature covers the file to its last byte.
      check.Update(piece.data(), size_t(n));
      // The zlib stream starts after the header; only as much is inflated as the descriptor needs.
      const uint64_t skip = std::min<uint64_t>(uint64_t(n), offset < BirdFile::HEADER_SIZE ? BirdFile::HEADER_SIZE - offset : 0);
      // Advanced after `skip` is worked out from the old value. The first piece loses the header
      // bytes, later ones nothing; if a short read ends inside the header, the next piece skips
      // the rest.
      offset += uint64_t(n);
      stream.next_in = piece.data() + skip;
      stream.avail_in = uInt(uint64_t(n) - skip);
      while (inflating) {
        stream.next_out = scratch.data();
        stream.avail_out = uInt(scratch.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const size_t out = scratch.size() - stream.avail_out;
        // Z_BUF_ERROR only means that no progress was possible with this input, so the next piece
        // may continue. The end of the stream or damaged data stops the inflating, but not the
        // reading and hashing.
        if (!finder.Feed(scratch.data(), out) || (rc != Z_OK && rc != Z_BUF_ERROR)) {
          inflateEnd(&stream);
          inflating = false;
        }
        // Room left over: the piece is used up. A full scratch may leave more output inside zlib.
        if (stream.avail_out > 0 || out == 0) break;
      }
    }
    // The flag is cleared where the loop ends the stream, so zlib's memory is released exactly
    // once.
    if (inflating) inflateEnd(&stream);
    close(fd);
    if (failed) {
      error = "cannot be read";
      return false;
    }
  }
  verdict = check.Finish(finder.Names());
  return true;
}

SignatureVerdict CheckBirdBytes(const unsigned char* bytes, size_t length, const BirdFile& bird,
                                const TrustedKeys* keys, const std::optional<std::string>& signatureFile,
                                const std::string& source) {
  // Buffer is not called on this path, so no ring is made and the hashing is done by the time
  // Update returns.
  SignatureCheck check(keys, signatureFile, source);
  check.Update(bytes, length);
  return check.Finish(bird);
}

// A valid verdict says that the image matches its own comment; this adds the device at hand. A
// comment with serial=40F5849A allows 0x40F5849A and refuses 0x40F5849B, while serial=generic
// allows both.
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
  // The verdict carries the comment as text only, so it is parsed again for its serial number.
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
      // The key ID is left out when the signature file could not be read or parsed, since Finish
      // returns before setting it.
      line += "INVALID" + (verdict.keyId.empty() ? std::string() : ", key " + verdict.keyId) + " (" + verdict.reason + ")";
      break;
  }
  lines.push_back(line);
  if (!verdict.trustedComment.empty()) lines.push_back("Trusted comment: " + verdict.trustedComment);
  return lines;
}

std::string SignatureSummary(const SignatureVerdict& verdict) {
  std::string text = SignatureStatusName(verdict.status);
  // Without a key ID the status stands alone, as in "none", or "invalid" for an unreadable
  // signature.
  if (!verdict.keyId.empty()) text += " " + verdict.keyId;
  return text;
}
