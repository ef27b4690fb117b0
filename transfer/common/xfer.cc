/*
 * Keeps a Transfer object beside each libcurl easy handle and routes the handle's life through it:
 * creation, options, start, removal and cleanup. An option is sorted first: added ones go to the
 * Transfer alone, ones the layer takes over are normalized and offered to it, and the rest reach
 * libcurl. The calls that start or end a run tell the Transfer so that it can follow the
 * connection. The table behind them is shared by the whole process under one mutex, which guards
 * the map but not the Transfer objects.
 */
#include "transfer/common/xfer.h"

#include <climits>
#include <memory>
#include <unordered_map>

#include "platform/mutex.h"
#include "transfer/common/transfer.h"

namespace xfer {
namespace {

// The layer's state of every handle that got one of its options, by handle.
// Hooks reach their state through their callback data; only the entries
// below look handles up.
class TransferTable {
 public:
  // The table is never deleted, so code that still releases handles while static objects are being
  // destroyed finds it intact.
  static TransferTable& Get() {
    static TransferTable* table = new TransferTable();
    return *table;
  }

  // Returns a shared reference, so the state stays alive for the caller after the lock is gone,
  // even if another thread takes the entry out.
  std::shared_ptr<Transfer> Find(CURL* handle) EXCLUDES(mu_) {
    ts::MutexLock lock(&mu_);
    auto it = transfers_.find(handle);
    return it == transfers_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Transfer> FindOrAdd(CURL* handle) EXCLUDES(mu_) {
    ts::MutexLock lock(&mu_);
    // The reference points into the map and is used only under the lock; the return copies the
    // pointer before the lock is released.
    std::shared_ptr<Transfer>& slot = transfers_[handle];
    if (!slot) slot = std::make_shared<Transfer>(handle);
    return slot;
  }

  std::shared_ptr<Transfer> Take(CURL* handle) EXCLUDES(mu_) {
    ts::MutexLock lock(&mu_);
    auto it = transfers_.find(handle);
    if (it == transfers_.end()) return nullptr;
    // Moved out before the erase, so that the last reference can be dropped by the caller, outside
    // the lock.
    std::shared_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    return t;
  }

 private:
  ts::Mutex mu_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_ GUARDED_BY(mu_);
};

bool IsAddedOption(int option) {
  return option == OPT_NOTIFYFUNCTION || option == OPT_TRANSFERINDEX || option == OPT_SENDWINSIZE ||
         option == OPT_RECVWINSIZE;
}

// Options whose caller's value the layer keeps (and may replace by a hook).
bool IsTakenOver(int option) {
  switch (option) {
    case OPT_PROGRESSFUNCTION:
    case CURLOPT_XFERINFOFUNCTION:
    case CURLOPT_PROGRESSDATA:
    case CURLOPT_OPENSOCKETFUNCTION:
    case CURLOPT_OPENSOCKETDATA:
    case CURLOPT_CLOSESOCKETFUNCTION:
    case CURLOPT_CLOSESOCKETDATA:
    case CURLOPT_PREREQFUNCTION:
    case CURLOPT_PREREQDATA:
    case CURLOPT_DEBUGFUNCTION:
    case CURLOPT_DEBUGDATA:
    case CURLOPT_VERBOSE:
    case CURLOPT_STDERR:
    case CURLOPT_CHUNK_BGN_FUNCTION:
    case CURLOPT_CHUNK_END_FUNCTION:
    case CURLOPT_CHUNK_DATA: return true;
    default: return false;
  }
}

// Libcurl's option classes by number: long, object/string pointer,
// function pointer, curl_off_t, blob.
enum class OptionClass { kLong, kPointer, kFunction, kOffT, kBlob };

// Each class starts at a multiple of 10000, so the order of the tests matters: CURLOPT_VERBOSE
// (41) is a long, CURLOPT_XFERINFOFUNCTION (20219) a function.
OptionClass ClassOf(int option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return OptionClass::kLong;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return OptionClass::kPointer;
  if (option < CURLOPTTYPE_OFF_T) return OptionClass::kFunction;
  if (option < CURLOPTTYPE_BLOB) return OptionClass::kOffT;
  return OptionClass::kBlob;
}

// `value` in the form libcurl reads for `option`'s class; false when the
// caller passed another kind.
bool Normalize(int option, OptionValue* value) {
  using Kind = OptionValue::Kind;
  // A caller's plain 0 arrives as an integer, yet for pointer and function options it means null.
  const bool zero = value->kind == Kind::kInteger && value->integer == 0;
  switch (ClassOf(option)) {
    case OptionClass::kLong:
    case OptionClass::kOffT:
      if (value->kind != Kind::kInteger) return false;
      // Where long has 32 bits, 2147483648 is refused here instead of being cut by the cast in
      // PassToCurl.
      return ClassOf(option) == OptionClass::kOffT ||
             (value->integer >= LONG_MIN && value->integer <= LONG_MAX);
    case OptionClass::kPointer:
    case OptionClass::kBlob:
      if (zero) *value = MakeOptionValue(nullptr);
      return value->kind == Kind::kPointer;
    case OptionClass::kFunction:
      if (zero || (value->kind == Kind::kPointer && value->pointer == nullptr)) {
        value->kind = Kind::kFunction;
        value->function = nullptr;
      }
      return value->kind == Kind::kFunction;
  }
  return false;
}

CURLcode PassToCurl(CURL* handle, int option, const OptionValue& value) {
  const auto curl_option = static_cast<CURLoption>(option);
  switch (ClassOf(option)) {
    case OptionClass::kLong:
      // The function is variadic, so each cast must give exactly the type libcurl reads for the
      // class. The parentheses keep a macro of the same name from expanding.
      return (curl_easy_setopt)(handle, curl_option, static_cast<long>(value.integer));
    case OptionClass::kOffT:
      return (curl_easy_setopt)(handle, curl_option, static_cast<curl_off_t>(value.integer));
    case OptionClass::kFunction: return (curl_easy_setopt)(handle, curl_option, value.function);
    case OptionClass::kPointer:
    case OptionClass::kBlob: return (curl_easy_setopt)(handle, curl_option, value.pointer);
  }
  return CURLE_UNKNOWN_OPTION;
}

}  // namespace

CURL* EasyInit() {
  CURL* handle = curl_easy_init();
  if (handle != nullptr) TransferTable::Get().FindOrAdd(handle);
  return handle;
}

void EasyCleanup(CURL* handle) {
  if (handle == nullptr) return;
  // The entry goes before the handle is freed, because a new handle may get the same address. The
  // local reference keeps the state alive for hooks that run during cleanup.
  std::shared_ptr<Transfer> transfer = TransferTable::Get().Take(handle);
  // Connections cached past the handle's life are no longer its own.
  if (transfer) transfer->OnDetach();
  curl_easy_cleanup(handle);
}

CURLcode SetOption(CURL* handle, int option, const OptionValue& value) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  if (IsAddedOption(option)) {
    CURLcode result = CURLE_OK;
    TransferTable::Get().FindOrAdd(handle)->SetOption(option, value, &result);
    return CURLE_OK;
  }
  OptionValue normalized = value;
  if (!Normalize(option, &normalized)) return CURLE_BAD_FUNCTION_ARGUMENT;
  if (IsTakenOver(option)) {
    CURLcode result = CURLE_OK;
    // When the Transfer declines the option, control falls through and libcurl gets the normalized
    // value.
    if (TransferTable::Get().FindOrAdd(handle)->SetOption(option, normalized, &result)) {
      return result;
    }
  }
  return PassToCurl(handle, option, normalized);
}

CURLMcode MultiAddHandle(CURLM* multi, CURL* handle) {
  CURLMcode result = curl_multi_add_handle(multi, handle);
  // A failed add starts no run, so the state stays as it was.
  if (result == CURLM_OK) {
    if (std::shared_ptr<Transfer> transfer = TransferTable::Get().Find(handle)) {
      transfer->OnStart();
    }
  }
  return result;
}

CURLMcode MultiRemoveHandle(CURLM* multi, CURL* handle) {
  CURLMcode result = curl_multi_remove_handle(multi, handle);
  if (std::shared_ptr<Transfer> transfer = TransferTable::Get().Find(handle)) {
    transfer->OnDetach();
  }
  return result;
}

CURLcode EasyPerform(CURL* handle) {
  // Must come first: curl_easy_perform returns only when the transfer is over, and the hooks run
  // inside it.
  if (std::shared_ptr<Transfer> transfer = TransferTable::Get().Find(handle)) {
    transfer->OnStart();
  }
  return curl_easy_perform(handle);
}

long AddedOption(CURL* handle, int option) {
  std::shared_ptr<Transfer> transfer = TransferTable::Get().Find(handle);
  // An unknown handle reads as 0 and gets no entry.
  return transfer ? transfer->AddedOption(option) : 0;
}

}  // namespace xfer
