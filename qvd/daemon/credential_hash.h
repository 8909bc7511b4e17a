// One-way hashes of the credential tokens of the administration users.
// A token is the text a browser sends for basic authentication: the
// Base64 form of "<name>:<password>". The daemon keeps only a salted
// yescrypt hash of it (the "$y$..." text of the system's password-hashing
// library, 16 random salt bytes from the kernel), never the token itself;
// a stored text that does not begin with '$' cannot be a hash (Base64 has
// no '$') and is taken for a plain token written by an older daemon.
//
// Thread safety: every function may run on any thread at once; none takes
// a daemon lock, so callers hash before they lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::qvd {

// The hash of the token with a fresh salt; none when no salt or hash
// could be made.
std::optional<std::string> hashCredential(std::string_view token);
// Whether the token hashes to the stored hash (compared in constant time).
bool credentialMatches(const std::string& hash, std::string_view token);
// Whether the stored text is a hash (else a plain token).
bool isCredentialHash(std::string_view stored);
// The user name of a token ("<name>" of the decoded "<name>:<password>"),
// none when the token is not Base64 or holds no ':'.
std::optional<std::string> credentialUserName(std::string_view token);
// Costs one hash and matches nothing: keeps a failed lookup as slow as a
// real check.
void hashNothing(std::string_view token);
// The number of hashes run in this process so far (each made, checked or
// decoy hash counts one, whether or not the library took the token): the
// tests bound the cost of one request with it.
uint64_t credentialHashCount();

}  // namespace vexa::qvd
