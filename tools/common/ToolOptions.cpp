// The shared connection options, bounded numbers and the password prompt.
#include "ToolOptions.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace lumo::tool {

namespace {

// Rows with Short 0 exist only in long form. The password row is OptionalValue, so "-p" alone asks
// for the password.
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

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const TOptionDef> ConnectionOptionDefs() { return ConnectionDefs; }

// Same checks as ParsePortNumber, with inclusive bounds: ParseNumber("0", 1, 10, "count") throws
// "invalid count '0'".
int ParseNumber(const std::string& text, int low, int high, const std::string& what) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n < low || n > high) throw EUsageError("invalid " + what + " '" + text + "'");
  return n;
}

// Returns false for any name it does not handle, leaving tool-specific options to the caller.
// Dereferencing value relies on ParseCommandLine always giving Value options a value.
bool ApplyConnectionOption(TConnectionOptions& o, const TOptionDef& def, const std::optional<std::string>& value) {
  const std::string_view n = def.Long;
  if (n == "help") o.Help = true;
  else if (n == "host") o.Host = *value;
  else if (n == "port") o.Port = ParsePortNumber(*value);
  else if (n == "user") o.User = *value;
  else if (n == "password") {
    // "--password" alone leaves Password empty and sets PromptPassword, while "-psecret" stores
    // the value and clears the prompt.
    o.Password = value;
    o.PromptPassword = !value;
  } else if (n == "socket") o.Socket = *value;
  else if (n == "ssl-ca") o.SslCa = *value;
  else if (n == "default-character-set") o.CharacterSet = *value;
  else if (n == "version") o.Version = true;
  else return false;
  return true;
}

std::string AskPassword() {
  // Using the controlling terminal keeps the prompt working when stdin or stderr is redirected.
  // Without a terminal it reads stdin and prompts on stderr.
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  std::FILE* in = tty ? tty : stdin;
  std::fputs("Enter password: ", tty ? tty : stderr);
  std::fflush(tty ? tty : stderr);
  termios old{};
  // Echo is turned off only when the input is a terminal. TCSAFLUSH also drops any input typed
  // before the prompt.
  const bool echoOff = tcgetattr(fileno(in), &old) == 0;
  if (echoOff) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(in), TCSAFLUSH, &quiet);
  }
  std::string password;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) password += static_cast<char>(c);
  if (echoOff) tcsetattr(fileno(in), TCSAFLUSH, &old);
  // The newline that ends the password is not kept. A newline is printed here because the typed
  // one was not echoed.
  std::fputs("\n", tty ? tty : stderr);
  if (tty) std::fclose(tty);
  return password;
}

}  // namespace lumo::tool
