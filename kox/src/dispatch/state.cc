// The members of a session's command-dispatch state (session/session.h):
// the dispatcher's own, and the only code that changes it.
#include <cstdlib>
#include <cstring>

#include "dispatch/dispatch.h"
#include "session/session.h"

namespace kox {
namespace {

// Frees the three texts and the record itself; NULL does nothing.
void FreeInfo(KoxStdCallbackInfo* info) {
  if (info == nullptr) return;
  std::free(const_cast<char*>(info->name));
  std::free(const_cast<char*>(info->version));
  std::free(const_cast<char*>(info->company));
  std::free(info);
}

}  // namespace

// Walks to the tail so commands keep their registration order. Ownership is claimed only when the
// list was empty: appending to a list borrowed from a listener leaves it borrowed.
void DispatchState::AppendRecord(KoxCallback* record) {
  KoxCallback** tail = &callbacks_;
  while (*tail != nullptr) tail = &(*tail)->next;
  if (callbacks_ == nullptr) callbacks_owned_ = true;
  *tail = record;
}

// Pushes at the head and marks the list owned, so DetachRecord finds this record before any older
// one of the same name.
void DispatchState::AttachRecord(KoxCallback* record) {
  record->next = callbacks_;
  callbacks_ = record;
  callbacks_owned_ = true;
}

KoxCallback* DispatchState::DetachRecord(const char* name) {
  for (KoxCallback** link = &callbacks_; *link != nullptr;
       link = &(*link)->next) {
    KoxCallback* r = *link;
    // name must not be NULL; only the first match is unlinked, and its next is cleared so the
    // caller gets the record without the rest of the list.
    if (std::strcmp(r->name, name) == 0) {
      *link = r->next;
      r->next = nullptr;
      return r;
    }
  }
  return nullptr;
}

void DispatchState::KeepInfo(KoxStdCallbackInfo* owned) {
  std_info_ = owned;
  info_owned_ = true;
}

void DispatchState::Release() {
  if (info_owned_) FreeInfo(std_info_);
  if (callbacks_owned_) {
    // The head is advanced before the record is freed, so the loop never reads next from a
    // released record.
    while (KoxCallback* r = callbacks_) {
      callbacks_ = r->next;
      dispatch::FreeRecord(r);
    }
  }
  // Borrowed records stay with their owner; this session only forgets them.
  std_info_ = nullptr;
  info_owned_ = false;
  callbacks_ = nullptr;
  callbacks_owned_ = false;
}

void DispatchState::SetEventCallback(KoxSessionEventCallback callback) {
  event_callback_ = callback;
}

void DispatchState::MarkStarted(int32_t when) { started_ = when; }

void DispatchState::MarkRestarted(int32_t when) { restarted_ = when; }

void DispatchState::CountMessage() { ++messages_; }

void DispatchState::NoteVerified(int32_t level, int64_t when) {
  verified_level_ = level;
  verified_at_ = when;
}

void DispatchState::AdoptFrom(DispatchState& listener) {
  // The listener's count is raised first, so the new session copies a count that already includes
  // itself.
  ++listener.connections_;
  callbacks_ = listener.callbacks_;
  started_ = listener.started_;
  restarted_ = listener.restarted_;
  messages_ = listener.messages_;
  connections_ = listener.connections_;
  std_info_ = listener.std_info_;
  callbacks_owned_ = false;
  info_owned_ = false;
}

void DispatchState::HandOverTo(DispatchState& other) {
  // Ownership moves only when the other state points at the very same list or info, so each is
  // freed once, by whichever state still owns it.
  if (callbacks_owned_ && callbacks_ != nullptr &&
      other.callbacks_ == callbacks_) {
    other.callbacks_owned_ = true;
    callbacks_owned_ = false;
  }
  if (info_owned_ && std_info_ != nullptr && other.std_info_ == std_info_) {
    other.info_owned_ = true;
    info_owned_ = false;
  }
}

}  // namespace kox
