/*
 * Starts the two RDP servers the tests connect to as child processes under temporary directories,
 * and reads their certificate fingerprints with openssl. Short helper programs go through run,
 * which waits for them to end and returns their standard output. The long-lived servers sit in
 * optional Process members so each constructor can emplace them once their files exist, and the
 * destructors stop them. Each constructor returns only after its server's loopback port accepts
 * connections, so a test never connects too early. The shadow server gets a password file made by
 * winpr-hash; xrdp gets a fresh self-signed certificate and a configuration naming an Xvnc
 * desktop, plus a channel server for the clipboard.
 */
#include "remote_desktop/rdp_servers.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "run_dir.h"
#include "support/loopback.h"

namespace korvane::test {

namespace {

// Every helper and server is given this fixed search path rather than the test process's own.
const test_support::Env kPath{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

// Runs a helper program to its end; its standard output.
std::string run(const std::string& dir, const std::string& program, const std::vector<std::string>& argv) {
  // The output is read back from dir/helper.out below, so the name given here and the file read
  // must stay in step.
  test_support::Process process(program, argv, kPath, dir + "/helper");
  // Anything wait reports other than zero raises with the helper's error output, so a constructor
  // fails at once instead of starting a server with missing files.
  if (process.wait(std::chrono::seconds(60)) != 0)
    throw std::runtime_error(program + " failed: " + process.error_output());
  return test_support::read_file(dir + "/helper.out");
}

// Polls the port for up to 60 seconds and throws, naming the server, if nothing ever accepts.
void wait_for_port(uint16_t port, const std::string& what) {
  if (!test_support::wait_until([port] { return loopback_accepts(port); }, std::chrono::seconds(60)))
    throw std::runtime_error(what + " did not start listening");
}

}  // namespace

// Keeps only the hex digits after the first "=", lower-cased, so "SHA256 Fingerprint=AB:CD:..."
// becomes "abcd..." and the colons drop out. Without an "=", find gives npos and npos + 1 wraps to
// 0, so the whole line is scanned and the length check below catches it.
std::string openssl_fingerprint(const std::string& pem_path) {
  const std::string dir = test_support::make_temp_dir("fingerprint");
  // "sha256 Fingerprint=AB:CD:..." (the label's case varies between versions)
  std::string line = run(dir, "/usr/bin/openssl", {"openssl", "x509", "-in", pem_path, "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (char c : line.substr(line.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // SHA-256 is 32 bytes, so 64 hex digits; any other count means openssl printed something else.
  if (hex.size() != 64) throw std::runtime_error("unexpected openssl output: " + line);
  return hex;
}

// The Xvfb display is started in the member initialiser at the requested size with 24-bit depth,
// and the port is picked before the server is launched on it.
ShadowServer::ShadowServer(uint16_t width, uint16_t height, const std::string& user, const std::string& password)
    : display_(test_support::XServerOptions{
          "/usr/bin/Xvfb", {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"}}),
      port_(free_loopback_port()) {
  const std::string& dir = display_.dir();
  const std::string sam = dir + "/sam";
  {
    // winpr-hash prints the user's entry in the format chosen by -f sam, and that output becomes
    // the whole file: a file of one user.
    std::ofstream(sam) << run(dir, "/usr/bin/winpr-hash", {"winpr-hash", "-u", user, "-p", password, "-f", "sam"});
  }
  test_support::Env env = kPath;
  env["HOME"] = dir;  // the server keeps its certificate under ~/.config/freerdp
  env["DISPLAY"] = display_.display();
  server_.emplace("/usr/bin/freerdp-shadow-cli",
                  std::vector<std::string>{"freerdp-shadow-cli", "/port:" + std::to_string(port_),
                                           "/bind-address:127.0.0.1", "/sec:nla", "/sam-file:" + sam},
                  env, dir + "/shadow");
  wait_for_port(port_, "freerdp-shadow-cli");
  // Read after the port accepts, from the certificate path under the HOME set above.
  fingerprint_ = openssl_fingerprint(dir + "/.config/freerdp/shadow/shadow.crt");
}

// Members are destroyed after this body in reverse order of declaration, so the server stops
// before its Xvfb display goes away.
ShadowServer::~ShadowServer() { server_->stop(); }

// vnc_ is declared first and so built first: the Xvnc desktop and its port exist before the
// configuration below names them.
XrdpServer::XrdpServer(uint16_t width, uint16_t height)
    : vnc_(width, height), dir_(test_support::make_temp_dir("xrdp")), port_(free_loopback_port()) {
  // -nodes leaves the key unencrypted, so xrdp can load it without a passphrase.
  run(dir_, "/usr/bin/openssl",
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/key.pem", "-out",
       dir_ + "/cert.pem", "-days", "30", "-subj", "/CN=localhost"});
  // The VNC server takes no password; xrdp's channel server, which serves
  // the clipboard on the display, is reached by the display's number.
  const std::string display = vnc_.display().display();
  // Everything after the first ':' of the display name, so ":1" gives "1"; the configuration and
  // the socket name below both use it.
  const std::string display_number = display.substr(display.find(':') + 1);
  // xrdp stays in the foreground, listens on loopback at port_ only, uses the TLS layer with the
  // certificate made above, and takes sessions straight to the [vnc] section, which points at
  // Xvnc's port and at the channel server by display number.
  std::ofstream(dir_ + "/xrdp.ini") << "[Globals]\n"
                                       "ini_version=1\n"
                                       "fork=false\n"
                                       "port=tcp://127.0.0.1:"
                                    << port_
                                    << "\n"
                                       "security_layer=tls\n"
                                       "crypt_level=high\n"
                                       "certificate="
                                    << dir_ << "/cert.pem\nkey_file=" << dir_
                                    << "/key.pem\n"
                                       "ssl_protocols=TLSv1.2, TLSv1.3\n"
                                       "autorun=vnc\n"
                                       "allow_channels=true\n"
                                       "max_bpp=32\n"
                                       "use_fastpath=both\n"
                                       "[Logging]\n"
                                       "LogFile="
                                    << dir_
                                    << "/xrdp.log\n"
                                       "LogLevel=INFO\n"
                                       "EnableSyslog=false\n"
                                       "[Channels]\n"
                                       "cliprdr=true\n"
                                       "drdynvc=true\n"
                                       "[vnc]\n"
                                       "name=vnc\n"
                                       "lib=libvnc.so\n"
                                       "username=na\n"
                                       "password=ask\n"
                                       "ip=127.0.0.1\n"
                                       "port="
                                    << vnc_.port() << "\nchansrvport=DISPLAY(" << display_number << ")\n";
  // --nodaemon keeps xrdp as the child this Process watches and can stop.
  server_.emplace("/usr/sbin/xrdp", std::vector<std::string>{"xrdp", "--nodaemon", "--config", dir_ + "/xrdp.ini"},
                  kPath, dir_ + "/xrdp");
  wait_for_port(port_, "xrdp");
  // Started after xrdp, which makes the directory of the channel server's socket.
  test_support::Env env = kPath;
  env["HOME"] = dir_;
  env["DISPLAY"] = display;
  // Given the same HOME and DISPLAY as the desktop, so it serves the clipboard of that display and
  // writes its log under dir_.
  channels_.emplace("/usr/sbin/xrdp-chansrv", std::vector<std::string>{"xrdp-chansrv"}, env, dir_ + "/chansrv");
  // xrdp's programs keep their sockets in this directory, whose path is
  // built into them; xrdp makes it when it runs as root, and only root can.
  const std::string sockets = "/run/xrdp/sockdir";
  // The socket name ends in the display number, matching chansrvport=DISPLAY(n) in the
  // configuration.
  const std::string socket = sockets + "/xrdp_chansrv_socket_" + display_number;
  // Polls up to 60 seconds for the socket; on timeout it checks whether the directory is writable,
  // to name the likely cause, then throws with the channel server's log and error output.
  if (!test_support::wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(60))) {
    std::string cause;
    if (::access(sockets.c_str(), W_OK | X_OK) != 0)
      cause = "it cannot make its socket in " + sockets + " (" + std::strerror(errno) +
              "), which xrdp makes only when run as root: tools/setup.sh makes it"
              " (sudo /bin/sh /usr/share/xrdp/socksetup). ";
    // It logs to $HOME/xrdp-chansrv.DISPLAY.log; standard error holds little.
    throw std::runtime_error("xrdp-chansrv did not start: " + cause + "Its log: " +
                             test_support::read_file(dir_ + "/xrdp-chansrv." + display_number + ".log") +
                             channels_->error_output());
  }
  // The same cert.pem written above, the one xrdp serves over TLS.
  fingerprint_ = openssl_fingerprint(dir_ + "/cert.pem");
}

// Read at call time, so it holds whatever xrdp has logged so far.
std::string XrdpServer::log() const { return test_support::read_file(dir_ + "/xrdp.log"); }

// xrdp stops before its channel server; vnc_, declared first, is destroyed last, after both.
XrdpServer::~XrdpServer() {
  server_->stop();
  channels_->stop();
}

}  // namespace korvane::test
