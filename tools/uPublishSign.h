// The signing commands of update-publish: keygen, sign, verify.
#pragma once
#include <ostream>
#include <string>
#include <vector>

bool IsSigningCommand(const std::string& ACommand);
// AArgs as for RunPublishCli, the command first. Exit code: keygen and sign
// 0 written, 2 not; verify 0 good, 1 the signature is missing or bad,
// updaters holding the key refuse the list or an entry, or a form is
// unusable (uFormsCheck), 2 an error (the key or the list cannot be read).
// Throws TPublishError.
int RunSigningCommand(const std::vector<std::string>& AArgs, std::ostream& AOut);

// The public key as the base64 line Update.ini takes, from a PEM file's text
// ("-----BEGIN PUBLIC KEY-----" ...), from that line itself, or from
// "PublicKey=" followed by it. Throws TPublishError.
std::string PublicKeyLineOf(const std::string& AText);

// The first line of AFile, as openssl's -passin file: reads it; throws
// TPublishError when it cannot be read or is empty.
std::string ReadPassphraseFile(const std::string& AFile);

extern const char* const kSigningHelp;
