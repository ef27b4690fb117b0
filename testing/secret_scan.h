// Test helper: the forms in which a secret could leak (as given, in base64
// alone and as the base64 "user:password" of a Basic authorization), and a
// search for them in captured output and in every file of a directory (the
// log files a library writes).
#ifndef VARNO_TESTING_SECRET_SCAN_H_
#define VARNO_TESTING_SECRET_SCAN_H_

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace varno_testing {

inline std::string Base64(const std::string& in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::vector<std::string> SecretForms(const std::string& user, const std::string& password) {
  return {password, Base64(password), Base64(user + ":" + password)};
}

// The forms found in `text`, with `where` in front of each.
inline std::vector<std::string> FindSecrets(const std::string& text, const std::string& where,
                                            const std::vector<std::string>& forms) {
  std::vector<std::string> found;
  for (const std::string& form : forms) {
    if (text.find(form) != std::string::npos) found.push_back(where + ": " + form);
  }
  return found;
}

// The forms found in the regular files directly inside `dir`.
inline std::vector<std::string> FindSecretsInDir(const std::string& dir,
                                                 const std::vector<std::string>& forms) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& f : FindSecrets(text, path, forms)) found.push_back(f);
  }
  closedir(d);
  return found;
}

}  // namespace varno_testing

#endif  // VARNO_TESTING_SECRET_SCAN_H_
