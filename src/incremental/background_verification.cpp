/*
 * Runs the verification on a std::async thread that reports twice: a promise gives the search
 * answer early, and the future gives the final Status. The thread works through a raw pointer to
 * the object, so the destructor raises the cancel flag and waits before the members go away.
 * SQLite's progress handler polls that flag while statements run.
 */
#include "incremental/background_verification.h"

#include <chrono>

#include "archive/schema.h"
#include "search/search_index.h"

namespace velmora::incremental {
namespace {

// Called by the library every few thousand steps: a non-zero answer interrupts the statement.
int stop_when_cancelled(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

constexpr int kStepsBetweenChecks = 10000;

}  // namespace

std::unique_ptr<BackgroundVerification> BackgroundVerification::start(std::string path,
                                                                      archive::SharedPassword password,
                                                                      bool check_search) {
  auto verification = std::make_unique<BackgroundVerification>(Started{});
  BackgroundVerification* self = verification.get();
  self->check_search_ = check_search;
  self->search_ = self->search_promise_.get_future().share();
  self->pass_ = std::async(std::launch::async, [self, path = std::move(path), password = std::move(password)] {
    bool answered = false;
    // A promise throws on a second set_value, so the first answer stands: after true, the closing
    // answer(false) changes nothing.
    auto answer = [&](bool available) {
      if (!answered) self->search_promise_.set_value(available);
      answered = true;
    };
    Status result;
    try {
      result = self->run(path, password.get(), answer);
    } catch (const std::exception& e) {
      result = Error::message(std::string("Dati archivio inattesi: ") + e.what());
    }
    answer(false);  // whatever happened, nobody waits forever
    return result;
  });
  return verification;
}

// Without check_search the promise is answered only when the pass ends, so testing the flag first
// avoids that wait.
bool BackgroundVerification::search_available() { return check_search_ && search_.get(); }

Status BackgroundVerification::run(const std::string& path, const archive::Password* password,
                                   const std::function<void(bool)>& answer) {
  VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(path, /*read_only=*/true, password));
  sqlite3_progress_handler(db.get(), kStepsBetweenChecks, &stop_when_cancelled, &cancelled_);
  if (check_search_) answer(search::check_available(db).ok());
  auto checked = verify(db, VerifyOptions{.deep = true, .search = true});
  sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
  if (!checked.ok()) return std::move(checked).error();
  return {};
}

BackgroundVerification::~BackgroundVerification() {
  // Not valid once wait() has taken the result: the thread's work is then over.
  if (pass_.valid()) {
    cancelled_ = true;
    pass_.wait();
  }
}

Status BackgroundVerification::wait() {
  // get() empties the future, so the result is kept for later calls.
  if (!result_) result_ = pass_.get();
  return *result_;
}

bool BackgroundVerification::done() const {
  // result_ goes first because wait_for on an emptied future is undefined.
  return result_.has_value() || pass_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace velmora::incremental
