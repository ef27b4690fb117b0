/*
 * Runs an nginx child on loopback and waits until it answers. Start settles the certificates and
 * then repeats StartOnce, which picks ports, writes nginx.conf into the private directory,
 * launches the child and polls it. The URL builders use the ports of the latest attempt, so they
 * are meaningful only after Start has returned true.
 */
#include "testing/nginx_server.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testing/free_port.h"

namespace varno_testing {
namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";
// Ports are picked before nginx binds them, so another process may take one
// in between: start again with new ports a few times.
constexpr int kStartAttempts = 5;
constexpr int kReadyTimeoutMs = 15000;

}  // namespace

// Made here because WriteDoc creates no directories; documents can thus be written before Start as
// well as after it.
NginxServer::NginxServer() { mkdir(dir_.File("www").c_str(), 0755); }

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start(const Options& options) {
  // A ca_cert already set, by UseCertificates or an earlier Start, skips this step.
  if (options.https && certs_.ca_cert.empty() && !MakeTestCertificates(dir_.path(), &certs_)) {
    return false;
  }
  // Any failure is retried, not just a taken port: a child that stays up without answering costs
  // about 5 x 15 s = 75 s.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (StartOnce(options)) return true;
  }
  return false;
}

bool NginxServer::StartOnce(const Options& options) {
  http_port_ = PickFreePort();
  https_port_ = options.https ? PickFreePort() : -1;
  const std::string& d = dir_.path();
  // One foreground process, so that process_ watches, and pid() names, the very process that
  // serves.
  std::string conf =
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid " +
      d +
      "/nginx.pid;\n"
      "error_log " +
      d +
      "/error.log info;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  access_log " +
      d +
      "/access.log;\n"
      "  client_body_temp_path " +
      d +
      "/client_body;\n"
      "  proxy_temp_path " +
      d +
      "/proxy;\n"
      "  fastcgi_temp_path " +
      d +
      "/fastcgi;\n"
      "  uwsgi_temp_path " +
      d +
      "/uwsgi;\n"
      "  scgi_temp_path " +
      d +
      "/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  keepalive_timeout 60;\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(http_port_) + ";\n";
  if (options.https) {
    conf += "    listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;\n" +
            "    ssl_certificate " + certs_.server_cert + ";\n" + "    ssl_certificate_key " +
            certs_.server_key + ";\n";
  }
  conf += "    root " + d + "/www;\n" + options.server_config + "\n  }\n}\n";
  const std::string conf_path = dir_.File("nginx.conf");
  if (!WriteFile(conf_path, conf)) return false;
  // -e covers messages logged before nginx has read error_log from the configuration.
  if (!process_.Start({kNginx, "-p", d, "-e", d + "/error.log", "-c", conf_path},
                      dir_.File("nginx.out"))) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.Running()) return false;  // e.g. a port was taken meanwhile
    // Short waits bring the loop back to the Running check, so an exit is noticed well before the
    // deadline.
    if (WaitForTcpPort(http_port_, 50) && (!options.https || WaitForTcpPort(https_port_, 50))) {
      return true;
    }
  }
  // The next attempt reuses process_ and overwrites nginx.conf.
  process_.Stop();
  return false;
}

void NginxServer::Stop() { process_.Stop(); }

bool NginxServer::WriteDoc(const std::string& name, const std::string& contents) const {
  return WriteFile(dir_.File("www/" + name), contents);
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string NginxServer::error_log() const {
  return ReadFile(dir_.File("error.log")) + ReadFile(dir_.File("nginx.out"));
}

}  // namespace varno_testing
