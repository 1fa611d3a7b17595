/*
 * Backs a checked copy: CopyCheck holds either an MD5 or a SHA-256 state, chosen once by kind,
 * which detail::CopyOver feeds with the bytes it writes and then asks through Matches.
 * CopyCheckedFile reports the digest when the copy succeeded or failed on a mismatch, and
 * SetCheckedCopyHook installs the callback that Opened runs.
 */
#include <mutex>
#include <optional>

#include "internal.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace platform {

namespace {

std::mutex g_hookMutex;
std::function<void()> g_hook;

}  // namespace

// Exactly one of the two is engaged, set by the constructor from kind.
struct detail::CopyCheck::Impl {
    std::optional<Md5> md5;
    std::optional<Sha256> sha256;
};

detail::CopyCheck::CopyCheck(DigestKind kind, std::string expected)
    : impl_(std::make_unique<Impl>()), expected_(std::move(expected))
{
    if (kind == DigestKind::Sha256) {
        impl_->sha256.emplace();
    } else {
        impl_->md5.emplace();
    }
}

detail::CopyCheck::~CopyCheck() = default;

void detail::CopyCheck::Opened() const
{
    // The hook is copied under the lock and called outside it, so the hook may itself call
    // SetCheckedCopyHook.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        hook();
    }
}

void detail::CopyCheck::Update(const void* data, std::size_t size)
{
    if (impl_->sha256) {
        impl_->sha256->Update(data, size);
    } else {
        impl_->md5->Update(data, size);
    }
}

bool detail::CopyCheck::Matches()
{
    // The digest is finished only on the first call; later calls reuse the cached text.
    if (digest_.empty()) {
        digest_ = impl_->sha256 ? impl_->sha256->FinishHex() : impl_->md5->FinishHex();
    }
    // An empty expected digest never matches; the comparison ignores ASCII case.
    return !expected_.empty() && SameTextAscii(digest_, expected_);
}

bool CopyFileOver(const std::string& src, const std::string& dst, CopyAttributes attributes)
{
    return detail::CopyOver(src, dst, nullptr, attributes);
}

CheckedCopy CopyCheckedFile(const std::string& src, const std::string& dst, DigestKind kind,
                            const std::string& expected)
{
    detail::CopyCheck check(kind, expected);
    CheckedCopy result;
    result.Copied = detail::CopyOver(src, dst, &check, CopyAttributes::OfSource);
    // Other failures leave Digest empty in the result.
    if (result.Copied || LastErrorCode() == kDigestMismatchCode) {
        result.Digest = check.Digest();
    }
    return result;
}

void SetCheckedCopyHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

}  // namespace platform
