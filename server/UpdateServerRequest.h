// The update server's vocabulary: one GET per operation to the single endpoint, a line-oriented
// answer whose first line begins with "ok", and the values it carries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The update server used unless the command line names another: https on this host.
#define UPDATE_SERVER_DEFAULT_HOST "update.morvane.com"
#define UPDATE_SERVER_DEFAULT_URL "https://" UPDATE_SERVER_DEFAULT_HOST "/cgi/u"

// Why the last request of a thread failed, for the message a user sees.
struct ServerFailure {
  enum class Kind {
    None,
    NotAsked,    // the request never got an answer: libcurl's words say why
    Status,      // the server answered with an HTTP status other than 200
    Refused,     // the server answered "error": it has nothing for this request
    Unreadable,  // an answer that is neither "ok" with what was asked for, nor "error"
  };
  Kind kind = Kind::None;
  std::string text;  // libcurl's error, "HTTP 404 Not Found", or the server's own words
  // For a machine to read: "HTTP_<status>" for a status other than 200, libcurl's code name
  // ("CURLE_COULDNT_CONNECT") for a failed transfer, "SERVER_REFUSED" for an answer that is not
  // "ok", "SERVER_ANSWER_INVALID" for an answer that does not read. Empty after a success.
  std::string code;
  bool empty() const { return kind == Kind::None; }
  // For a message: "Failed to connect to ...", "the server answered HTTP 404 Not Found",
  // "the server answered \"no builds for device\"", "the server's answer could not be read".
  std::string Describe() const;
};

class UpdateServerRequest {
 public:
  // What went wrong with the last request made on the calling thread (kind None after a success).
  static const ServerFailure& LastFailure();

  using BuildList = std::map<std::string, std::string>;
  using BuildEntry = std::pair<std::string, std::string>;

  // The endpoint used when a caller passes a null URL.
  static const char* const default_url;
  // How far a download got: the answer's bytes so far and the size announced (0: not known).
  // Called on the requesting thread, from inside the transfer; must not throw.
  using Progress = std::function<void(uint64_t received, uint64_t expected)>;

  // For a request made on a worker thread: its failure, handed to the thread that waited for it.
  static void SetLastFailure(const ServerFailure& failure);

  static bool ping(const char* url);
  static bool QueryBuild(uint32_t serialNumber, std::string& build, std::string& fw,
                         const char* url);
  static bool GetBuild(uint32_t serialNumber, const std::string& fw, const std::string& build,
                       std::string& result, const char* url, bool noCalibration, const Progress& progress = {});
  // GetBuild with the answer decoded from base64: the bird file's bytes, which are filled only
  // with Done.
  enum class BirdDownload { Done, RequestFailed, NoFile, NotBase64 };
  static BirdDownload GetBirdFile(uint32_t serialNumber, const std::string& fw, const std::string& build,
                                  std::vector<unsigned char>& bytes, const char* url, bool noCalibration,
                                  const Progress& progress = {});
  // The minisign signature of a build ("op" = "sig", the parameters of GetBuild): the bytes of its
  // ".minisig" file. False when the server has none, or does not know the request (an older
  // server answers "error"): no signature, never a failed download.
  static bool GetSignature(uint32_t serialNumber, const std::string& fw, const std::string& build,
                           std::string& signature, const char* url, bool noCalibration);
  static bool GetBuildList(uint32_t serialNumber, BuildList& builds, const char* url);
  static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serialNumber, uint32_t* build,
                              const char* url);
  static bool GetDeviceJWT(uint32_t serialNumber, std::string& jwt, const char* url);

  // Highest version first; entries whose version is not three numbers come last, in map order.
  static std::vector<BuildEntry> SortBuildsByVersion(const BuildList& builds);
  static std::vector<std::string> SplitTessellarVersion(std::string version);
  static bool _sortVersion(const BuildEntry& a, const BuildEntry& b);
};

// The answer parsers, apart from the transfer so that they can be checked on their own. Each
// takes the body as the client reads it (up to a NUL byte) and returns false when the first line
// does not begin with "ok" or the operation's lines are malformed; outputs are then untouched.
namespace UpdateServerAnswer {

bool FirstLineIsOk(const std::string& body);
bool ParseQueryBuild(const std::string& body, std::string& build, std::string& fw);
bool ParseGetBuild(const std::string& body, std::string& result);
// Line 2: the signature file as one line of base64; false when it is missing or not base64.
bool ParseSignature(const std::string& body, std::string& signature);
bool ParseBuildList(const std::string& body, UpdateServerRequest::BuildList& builds);
bool ParseRecoveryInfo(const std::string& body, uint32_t* serialNumber, uint32_t* build);
bool ParseDeviceJWT(const std::string& body, std::string& jwt);

}  // namespace UpdateServerAnswer
