/*
 * Moves a finished transfer's body out of its response and later puts it at its target. An empty
 * path_ marks a body held in memory; Commit and the destructor both branch on it. Until committed_
 * is set the object owns the streamed file, and letting go of it unlinks that file.
 */
#include "platform/http/ArrivedBody.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/http/BodyFile.h"
#include "platform/http/Transfer.h"

namespace plat::http {

std::unique_ptr<ArrivedBody> ArrivedBody::Take(TransferResponse& response, std::string target) {
    if (response.result != Result::Success) return nullptr;
    std::unique_ptr<ArrivedBody> body(new ArrivedBody());
    body->target_ = std::move(target);
    body->md5_ = response.bodyMd5;
    body->resumed_ = response.resumedFrom;
    if (response.bodyPath.empty()) {
        body->bytes_ = std::move(response.body);
        response.body.clear();
        body->length_ = body->bytes_.size();
    } else {
        body->path_ = std::move(response.bodyPath);
        // A moved-from string has no guaranteed value, so the path is cleared explicitly to leave
        // the response naming no file.
        response.bodyPath.clear();
        body->lock_ = std::move(response.bodyLock);
        body->length_ = response.bodyLength;
    }
    return body;
}

ArrivedBody::~ArrivedBody() {
    if (committed_ || path_.empty()) return;
    if (lock_) lock_->RemoveMeta();  // still locked: no transfer begins in it meanwhile
    ::unlink(path_.c_str());
}

std::optional<std::string> ArrivedBody::md5Hex() const {
    if (!md5_) return std::nullopt;
    return plat::engine::ToLowerHex(*md5_);
}

bool ArrivedBody::Commit(std::string* error, plat::engine::Durability durability) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (committed_) return fail("the body was stored already");
    if (path_.empty()) {
        if (!plat::engine::WriteFileAtomic(target_, bytes_.data(), bytes_.size(), error,
                                           durability))
            return false;
        committed_ = true;
        return true;
    }
    if (durability == plat::engine::Durability::Synced && !plat::engine::SyncFiles({path_}, error))
        return false;
    // Its meta goes while the partial's name is still locked by this body.
    if (lock_) lock_->RemoveMeta();
    // On failure committed_ stays false, so the file is still owned here and Commit may be tried
    // again.
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        return fail("cannot rename temporary file over " + target_ + ": " + std::strerror(errno));
    // Set before the target is synced: from the rename on, path_ names nothing of ours. If that
    // last sync fails, Commit returns false with the body already in place, and a second call is
    // refused.
    committed_ = true;
    lock_.reset();  // it has left the partial file's name
    if (durability == plat::engine::Durability::Synced && !plat::engine::SyncFiles({target_}, error))
        return false;
    return true;
}

}  // namespace plat::http
