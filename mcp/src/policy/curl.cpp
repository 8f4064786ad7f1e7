// curl: http and https only, and none of the options that write or read
// files or reach other protocols.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "policy/programs.h"
#include "policy/words.h"
#include "text_helpers.h"

namespace korvane::mcp::rules {

namespace {

constexpr Refusal kCurlRefused[] = {
    {"o output O remote-name remote-name-all output-dir create-dirs D dump-header c cookie-jar trace trace-ascii "
     "stderr libcurl etag-save hsts alt-svc",
     "writes a file"},
    {"T upload-file", "uploads a file, which a file:// URL writes"},
    {"K config", "reads options from a file"},
    {"engine", "loads a crypto engine's code"},
    {"unix-socket abstract-unix-socket", "reaches a local socket"},
    {"proto-default", "makes URLs without a scheme reach other protocols than http"},
    {"location-trusted", "sends the credentials to whatever host a redirect names"},
};

// The scheme curl reads in `url`, lowercased: letters, digits, "+", "-" and
// "." after a letter, then ":" and one or more slashes ("gopher:/h",
// "FILE:////etc/x"); none when the URL has none ("host:8080/x").
std::optional<std::string> url_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const bool scheme_bytes = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_bytes || url.substr(colon + 1, 1) != "/") return std::nullopt;
  return ascii_lower(scheme);
}

// `text` with each %XX escape decoded, as curl decodes a host name; a "%"
// that no two hex digits follow stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto high = text[i] == '%' && i + 2 < text.size() ? ascii_hex_digit(text[i + 1]) : std::nullopt;
    const auto low = high ? ascii_hex_digit(text[i + 2]) : std::nullopt;
    if (low) {
      out.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// curl may reach web servers; other schemes reach local services that speak
// other protocols (gopher and dict write raw bytes to any port) or write
// files (file with -T). Without a scheme curl guesses one from the first
// label of the host name, after any user name ("u@dict.x" is dict), once it
// has decoded the name's %-escapes ("dict%2ex" is dict too).
std::optional<std::string> curl_urls(const Given& given) {
  auto refused = [](std::string_view url) -> std::optional<std::string> {
    if (const std::optional<std::string> scheme = url_scheme(url)) {
      if (*scheme == "http" || *scheme == "https") return std::nullopt;
      return fmt::format("the URL {} is not http or https", url);
    }
    const std::string authority = ascii_lower(percent_decoded(url.substr(0, url.find_first_of("/?#"))));
    static constexpr std::array<std::string_view, 6> kGuessed = {"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3."};
    for (size_t host = 0; host != std::string::npos; host = authority.find('@', host)) {
      if (authority[host] == '@') ++host;
      const std::string_view name = std::string_view(authority).substr(host);
      if (starts_with_any(name, kGuessed)) {
        return fmt::format("the URL {} is not http or https", url);
      }
    }
    return std::nullopt;
  };
  for (std::string_view operand : given.operands) {
    if (auto r = refused(operand)) return r;
  }
  for (const GivenOption& o : given.options) {
    if (o.name != "url" || !o.value) continue;
    if (auto r = refused(*o.value)) return r;
  }
  return std::nullopt;
}

// A set of protocols as curl's --proto and --proto-redir make it: the ones
// named, each in or out, and whether all the others are in.
struct Protocols {
  std::vector<std::pair<std::string, bool>> named;
  bool others = false;

  void set(const std::string& name, bool in) {
    auto at = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == name; });
    if (at == named.end()) {
      named.emplace_back(name, in);
    } else {
      at->second = in;
    }
  }
  bool has(const std::string& name) const {
    auto at = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == name; });
    return at == named.end() ? others : at->second;
  }
};

// The set curl 7.88 makes of a --proto or --proto-redir value: it starts
// from `preset` and reads comma-separated names, each after modifiers ("+"
// adds, the default; "-" removes; "=" keeps only it), "all" for every
// protocol. None when curl fails on the value (a name of modifiers only, or
// another character before a name).
std::optional<Protocols> protocols(std::string_view value, Protocols preset) {
  Protocols result = std::move(preset);
  bool valid = true;
  auto read = [&](std::string_view token) {
    char action = '+';
    while (!token.empty() && !is_ascii_alnum(token.front())) {
      if (token.front() != '+' && token.front() != '-' && token.front() != '=') valid = false;
      action = token.front();
      token.remove_prefix(1);
    }
    valid = valid && !token.empty();
    const std::string name = ascii_lower(token);
    if (name == "all") {
      result.named.clear();
      result.others = action != '-';
    } else {
      if (action == '=') result = Protocols{};
      result.set(name, action != '-');
    }
  };
  for_each_word(value, read, ',');
  if (!valid) return std::nullopt;
  return result;
}

// -L follows redirects to ftp and ftps too (curl 7.88's default redirect
// protocols), unless --proto-redir or --proto keeps them to http and https:
// in each group of options --next starts, the last of each counts, from
// their presets, and a redirect needs both.
std::optional<std::string> curl_redirects(const Given& given) {
  static constexpr std::string_view kSpelling = "add --proto-redir -all,http,https";
  const Protocols redirect_preset{{{"http", true}, {"https", true}, {"ftp", true}, {"ftps", true}}, false};
  const Protocols all{{}, true};
  auto group_end = given.options.begin();
  while (group_end != given.options.end()) {
    const auto group_begin = group_end == given.options.begin() ? group_end : group_end + 1;
    group_end = std::find_if(group_begin, given.options.end(), [](const GivenOption& o) { return o.name == "next"; });
    std::optional<Protocols> redirect = redirect_preset;
    std::optional<Protocols> any = all;
    bool follows = false;
    for (auto o = group_begin; o != group_end; ++o) {
      follows = follows || in_list("L location", o->name);
      if (o->name == "proto-redir") redirect = protocols(o->value.value_or(""), redirect_preset);
      if (o->name == "proto") any = protocols(o->value.value_or(""), all);
    }
    if (!follows) continue;
    if (!redirect || !any) return fmt::format("-L with a protocol list curl does not read: {}", kSpelling);
    bool only_web = !(redirect->others && any->others);
    for (const Protocols* set : {&*redirect, &*any}) {
      for (const auto& [name, in] : set->named) {
        only_web = only_web && (name == "http" || name == "https" || !redirect->has(name) || !any->has(name));
      }
    }
    if (!only_web) {
      return fmt::format("-L follows redirects to other protocols than http and https (ftp by default): {}",
                         kSpelling);
    }
  }
  return std::nullopt;
}

std::optional<std::string> curl_check(const Given& given) {
  if (auto why = curl_urls(given)) return why;
  return curl_redirects(given);
}

constexpr std::array<std::string_view, 11> kCurlDeniedPrefixes = {
    "--dump-header", "--cookie-jar", "--trace",      "--stderr",      "--libcurl",    "--etag-save",
    "--hsts",        "--alt-svc",    "--config",     "--output-dir",  "--create-dirs",
};

bool denied(std::string_view arg) {
  return (is_short_option(arg) && has_any_of(arg, "oODcK")) || starts_with_any(arg, kCurlDeniedPrefixes);
}

}  // namespace

constexpr ProgramRules kCurlRules{
    .name = "curl",
    .short_options = "012346#aA:b:Bc:C:d:D:e:E:fF:gGhH:iIjJkK:lLm:MnNo:OpP:qQ:r:RsSt:T:u:U:vVw:x:X:Y:y:z:Z",
    .long_options =
        "abstract-unix-socket= alt-svc= anyauth append aws-sigv4= basic cacert= capath= cert= cert-status "
        "cert-type= ciphers= compressed compressed-ssh config= connect-timeout= connect-to= continue-at= cookie= "
        "cookie-jar= create-dirs create-file-mode= crlf crlfile= curves= data= data-ascii= data-binary= "
        "data-raw= data-urlencode= delegation= digest disable disable-eprt disable-epsv "
        "disallow-username-in-url dns-interface= dns-ipv4-addr= dns-ipv6-addr= dns-servers= doh-cert-status "
        "doh-insecure doh-url= dump-header= egd-file= engine= etag-compare= etag-save= expect100-timeout= fail "
        "fail-early fail-with-body false-start form= form-escape form-string= ftp-account= "
        "ftp-alternative-to-user= ftp-create-dirs ftp-method= ftp-pasv ftp-port= ftp-pret ftp-skip-pasv-ip "
        "ftp-ssl-ccc ftp-ssl-ccc-mode= ftp-ssl-control get globoff happy-eyeballs-timeout-ms= haproxy-protocol "
        "head header= help hostpubmd5= hostpubsha256= hsts= http0.9 http1.0 http1.1 http2 "
        "http2-prior-knowledge http3 http3-only ignore-content-length include insecure interface= ipv4 ipv6 "
        "json= junk-session-cookies keepalive-time= key= key-type= krb= libcurl= limit-rate= list-only "
        "local-port= location location-trusted login-options= mail-auth= mail-from= mail-rcpt= "
        "mail-rcpt-allowfails manual max-filesize= max-redirs= max-time= metalink negotiate netrc netrc-file= "
        "netrc-optional next no-alpn no-buffer no-clobber no-keepalive no-npn no-progress-meter no-sessionid "
        "noproxy= ntlm ntlm-wb oauth2-bearer= output= output-dir= parallel parallel-immediate parallel-max= "
        "pass= path-as-is pinnedpubkey= post301 post302 post303 preproxy= progress-bar proto= proto-default= "
        "proto-redir= proxy= proxy-anyauth proxy-basic proxy-cacert= proxy-capath= proxy-cert= "
        "proxy-cert-type= proxy-ciphers= proxy-crlfile= proxy-digest proxy-header= proxy-insecure proxy-key= "
        "proxy-key-type= proxy-negotiate proxy-ntlm proxy-pass= proxy-pinnedpubkey= proxy-service-name= "
        "proxy-ssl-allow-beast proxy-ssl-auto-client-cert proxy-tls13-ciphers= proxy-tlsauthtype= "
        "proxy-tlspassword= proxy-tlsuser= proxy-tlsv1 proxy-user= proxy1.0 proxytunnel pubkey= quote= "
        "random-file= range= rate= raw referer= remote-header-name remote-name remote-name-all remote-time "
        "remove-on-error request= request-target= resolve= retry= retry-all-errors retry-connrefused "
        "retry-delay= retry-max-time= sasl-authzid= sasl-ir service-name= show-error silent socks4= socks4a= "
        "socks5= socks5-basic socks5-gssapi socks5-gssapi-nec socks5-gssapi-service= socks5-hostname= "
        "speed-limit= speed-time= ssl ssl-allow-beast ssl-auto-client-cert ssl-no-revoke ssl-reqd "
        "ssl-revoke-best-effort sslv2 sslv3 stderr= styled-output suppress-connect-headers tcp-fastopen "
        "tcp-nodelay telnet-option= tftp-blksize= tftp-no-options time-cond= tls-max= tls13-ciphers= "
        "tlsauthtype= tlspassword= tlsuser= tlsv1 tlsv1.0 tlsv1.1 tlsv1.2 tlsv1.3 tr-encoding trace= "
        "trace-ascii= trace-time unix-socket= upload-file= url= url-query= use-ascii user= user-agent= verbose "
        "version write-out= xattr",
    .refused = kCurlRefused,
    .check = curl_check,
    .help = "--help all",
};

constexpr DeniedWords kCurlDenials{.programs = "curl", .argument = denied};

}  // namespace korvane::mcp::rules
