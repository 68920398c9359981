// Option tables, the shared connection options and the password prompt.
#include "ToolOptions.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace lumo::tool {

namespace {

constexpr TOptionDef ConnectionDefs[] = {
    {'?', "help", TOptionKind::Flag, "", "Display this help and exit."},
    {'h', "host", TOptionKind::Value, "name", "Connect to host."},
    {'P', "port", TOptionKind::Value, "#", "Port number to use for connection."},
    {'u', "user", TOptionKind::Value, "name", "User for login."},
    {'p', "password", TOptionKind::OptionalValue, "password",
     "Password to use when connecting to server. If password is not given it's asked from the tty."},
    {'S', "socket", TOptionKind::Value, "name", "The socket file to use for connection."},
    {0, "ssl-ca", TOptionKind::Value, "name", "CA file in PEM format (check the server's certificate; implies TLS)."},
    {0, "default-character-set", TOptionKind::Value, "name", "Set the default character set (default utf8mb4)."},
    {'V', "version", TOptionKind::Flag, "", "Output version information and exit."},
};

const TOptionDef* FindLong(std::span<const TOptionDef> defs, std::string_view name) {
  for (const TOptionDef& o : defs)
    if (o.Long == name) return &o;
  return nullptr;
}

const TOptionDef* FindShort(std::span<const TOptionDef> defs, char c) {
  for (const TOptionDef& o : defs)
    if (o.Short && o.Short == c) return &o;
  return nullptr;
}

}  // namespace

std::span<const TOptionDef> ConnectionOptionDefs() { return ConnectionDefs; }

int ParseNumber(const std::string& text, int low, int high, const std::string& what) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n < low || n > high) throw EUsageError("invalid " + what + " '" + text + "'");
  return n;
}

bool ApplyConnectionOption(TConnectionOptions& o, const TOptionDef& def, const std::optional<std::string>& value) {
  const std::string_view n = def.Long;
  if (n == "help") o.Help = true;
  else if (n == "host") o.Host = *value;
  else if (n == "port") o.Port = ParseNumber(*value, 0, 65535, "port number");
  else if (n == "user") o.User = *value;
  else if (n == "password") {
    o.Password = value;
    o.PromptPassword = !value;
  } else if (n == "socket") o.Socket = *value;
  else if (n == "ssl-ca") o.SslCa = *value;
  else if (n == "default-character-set") o.CharacterSet = *value;
  else if (n == "version") o.Version = true;
  else return false;
  return true;
}

void ParseCommandLine(int argc, const char* const* argv, std::span<const TOptionDef> defs, const TApplyOption& apply,
                      const std::function<void(std::string)>& positional) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      positional(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionDef* def = FindLong(defs, name);
      if (!def) throw EUsageError("unknown option '--" + name + "'");
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        if (def->Kind == TOptionKind::Flag) throw EUsageError("option '--" + name + "' takes no value");
        value = arg.substr(eq + 1);
      } else if (def->Kind == TOptionKind::Value) {
        if (i + 1 >= argc) throw EUsageError("option '--" + name + "' requires a value");
        value = argv[++i];
      }
      apply(*def, value);
      continue;
    }
    // Short options; flags may be grouped (-fN), a value ends the group.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const TOptionDef* def = FindShort(defs, arg[k]);
      if (!def) throw EUsageError(std::string("unknown option '-") + arg[k] + "'");
      if (def->Kind == TOptionKind::Flag) {
        apply(*def, std::nullopt);
        continue;
      }
      std::optional<std::string> value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (def->Kind == TOptionKind::Value) {
        if (i + 1 >= argc) throw EUsageError(std::string("option '-") + arg[k] + "' requires a value");
        value = argv[++i];
      }
      apply(*def, value);
      break;
    }
  }
}

std::string OptionsHelp(std::span<const TOptionDef> defs) {
  std::string out;
  for (const TOptionDef& o : defs) {
    std::string left = o.Short ? std::string("  -") + o.Short + ", " : std::string("      ");
    left += "--" + std::string(o.Long);
    if (o.Kind == TOptionKind::Value) left += "=" + std::string(o.Arg);
    if (o.Kind == TOptionKind::OptionalValue) left += "[=" + std::string(o.Arg) + "]";
    if (left.size() < 34)
      left.resize(34, ' ');
    else
      left += "\n" + std::string(34, ' ');
    out += left + std::string(o.Help) + "\n";
  }
  return out;
}

std::string AskPassword() {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  std::FILE* in = tty ? tty : stdin;
  std::fputs("Enter password: ", tty ? tty : stderr);
  std::fflush(tty ? tty : stderr);
  termios old{};
  const bool echoOff = tcgetattr(fileno(in), &old) == 0;
  if (echoOff) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(in), TCSAFLUSH, &quiet);
  }
  std::string password;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) password += static_cast<char>(c);
  if (echoOff) tcsetattr(fileno(in), TCSAFLUSH, &old);
  std::fputs("\n", tty ? tty : stderr);
  if (tty) std::fclose(tty);
  return password;
}

}  // namespace lumo::tool
