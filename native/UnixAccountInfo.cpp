// The native methods of the collector's UnixAccountInfo class: Unix user, group and password-hash
// questions answered for the web console, with null as the only failure signal towards Java.
#include <crypt.h>
#include <grp.h>
#include <jni.h>
#include <pwd.h>
#include <shadow.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kUserInfoClass = "com/orvex/hub/collector/web/auth/UnixUserInfo";
constexpr const char* kUserInfoConstructor = "(Ljava/lang/String;I[B)V";
constexpr const char* kGroupInfoClass = "com/orvex/hub/collector/web/auth/UnixGroupInfo";
constexpr const char* kGroupInfoConstructor = "(Ljava/lang/String;I[Ljava/lang/String;)V";
constexpr const char* kStringClass = "java/lang/String";

// Written by setDebugging and read by every other call, from any Java thread.
std::atomic<bool> debugging{false};
static_assert(sizeof(debugging) == 1 && std::atomic<bool>::is_always_lock_free);

// Every point that may trace flushes standard output, whether or not debugging wrote a line.
__attribute__((format(printf, 1, 2))) void trace(const char* format, ...) {
    if (debugging.load(std::memory_order_relaxed)) {
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
    }
    std::fflush(stdout);
}

// Holds the lock of standard output; stdio calls of the holding thread take it again freely.
// Never held across a call into the virtual machine: the virtual machine writes its own log to
// standard output, also from inside a safepoint that a thread entering it would wait for.
class StdoutLock {
  public:
    StdoutLock() { flockfile(stdout); }
    ~StdoutLock() { funlockfile(stdout); }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

#define TRACE_USER(format, ...) \
    trace("Java_UnixAccountInfo_getUserInfo: " format __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_GROUP(format, ...) \
    trace("Java_UnixAccountInfo_getGroupInfo: " format __VA_OPT__(, ) __VA_ARGS__)

// Heap storage that is wiped before it goes back: account entries and crypt's work area hold
// password hashes and keys.
class WipedBuffer {
  public:
    WipedBuffer() = default;
    ~WipedBuffer() { release(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    // Replaces the contents with size zero bytes; false when the memory cannot be had.
    bool reset(std::size_t size) {
        release();
        data_ = static_cast<char*>(std::calloc(size, 1));
        size_ = data_ != nullptr ? size : 0;
        return data_ != nullptr;
    }
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    void release() {
        if (data_ != nullptr) {
            explicit_bzero(data_, size_);
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The modified UTF-8 characters of a Java string, released when the holder goes.
class StringChars {
  public:
    StringChars(JNIEnv* env, jstring text)
        : env_(env), text_(text), chars_(env->GetStringUTFChars(text, nullptr)) {}
    ~StringChars() { release(); }
    StringChars(const StringChars&) = delete;
    StringChars& operator=(const StringChars&) = delete;

    const char* get() const { return chars_; }
    void release() {
        if (chars_ != nullptr) {
            env_->ReleaseStringUTFChars(text_, chars_);
        }
        chars_ = nullptr;
    }

  private:
    JNIEnv* env_;
    jstring text_;
    const char* chars_;
};

template <typename Entry>
using ReentrantLookup = int (*)(const char*, Entry*, char*, std::size_t, Entry**);

// Room for an ordinary entry at first. An entry that does not fit is an unusual one, a group with
// many members, and every further attempt reads the database again from its start, so the room
// grows in large steps, up to a bound that no sane database line reaches.
constexpr std::size_t kFirstEntryBufferSize = 1024;
constexpr std::size_t kEntryBufferGrowth = 32;
constexpr std::size_t kLargestEntryBufferSize = std::size_t{64} << 20;

// Looks a name up with a reentrant database call in storage of our own. Null when there is no
// entry, when the database cannot be read, or when the entry does not fit the largest buffer.
template <typename Entry>
Entry* lookUp(ReentrantLookup<Entry> lookup, const char* name, Entry& entry, WipedBuffer& buffer) {
    for (std::size_t size = kFirstEntryBufferSize;;
         size = std::min(size * kEntryBufferGrowth, kLargestEntryBufferSize)) {
        if (!buffer.reset(size)) {
            return nullptr;
        }
        Entry* found = nullptr;
        const int rc = lookup(name, &entry, buffer.data(), buffer.size(), &found);
        if (rc != ERANGE) {
            return rc == 0 ? found : nullptr;
        }
        if (size == kLargestEntryBufferSize) {
            return nullptr;
        }
    }
}

jbyteArray newByteArray(JNIEnv* env, const char* text) {
    const auto length = static_cast<jsize>(std::strlen(text));
    jbyteArray array = env->NewByteArray(length);
    if (array != nullptr) {
        env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(text));
    }
    return array;
}

// A Java byte array as a zero-terminated text in wiped storage; false when memory is short.
bool copyText(JNIEnv* env, jbyteArray array, WipedBuffer& text) {
    const jsize length = env->GetArrayLength(array);
    if (!text.reset(static_cast<std::size_t>(length) + 1)) {
        return false;
    }
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(text.data()));
    return true;  // reset() zeroed the buffer, so the text ends at its last byte at the latest
}

// The hash for a passwd entry: the shadow database's when the field says "x", else the field
// itself. Null when there is none to give.
const char* passwordHash(const char* userName, const passwd& pw, spwd& sp,
                         WipedBuffer& shadowBuffer) {
    if (pw.pw_passwd == nullptr) {
        return nullptr;
    }
    if (std::strcmp(pw.pw_passwd, "x") != 0) {
        return pw.pw_passwd;
    }
    TRACE_USER("shadow password indicated, attempting lookup\n");
    const spwd* shadow = lookUp<spwd>(getspnam_r, userName, sp, shadowBuffer);
    if (shadow == nullptr || shadow->sp_pwdp == nullptr) {
        TRACE_USER("shadow entry not found or access denied\n");
        return nullptr;
    }
    TRACE_USER("sp_namp=%s\n", shadow->sp_namp);
    return shadow->sp_pwdp;
}

// The trace points of a group's first count members. They follow one another under one hold of
// the lock of standard output, after the members' strings are made: flushing between the strings
// took that lock once per member, and calls from several threads queued on it. Under the hold
// nothing else can write between the points, so with debugging off their flushes amount to one.
void traceMembers(const group& entry, jsize count) {
    if (count == 0) {
        return;
    }
    const StdoutLock held;
    if (!debugging.load(std::memory_order_relaxed)) {
        std::fflush(stdout);
        return;
    }
    for (jsize i = 0; i < count; ++i) {
        TRACE_GROUP("group member[%d]=%s\n", static_cast<int>(i), entry.gr_mem[i]);
    }
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL
Java_com_orvex_hub_collector_web_auth_UnixAccountInfo_setDebugging(JNIEnv*, jclass, jboolean on) {
    debugging.store(on != JNI_FALSE, std::memory_order_relaxed);
}

JNIEXPORT jobject JNICALL Java_com_orvex_hub_collector_web_auth_UnixAccountInfo_getUserInfo(
    JNIEnv* env, jclass, jstring userName) {
    jclass userInfoClass = env->FindClass(kUserInfoClass);
    if (userInfoClass == nullptr) {
        TRACE_USER("error, class not found: %s\n", kUserInfoClass);
        return nullptr;
    }
    jmethodID constructor = env->GetMethodID(userInfoClass, "<init>", kUserInfoConstructor);
    if (constructor == nullptr) {
        TRACE_USER("error, constructor not found for %s\n", kUserInfoClass);
        return nullptr;
    }
    if (userName == nullptr) {
        return nullptr;
    }
    StringChars name(env, userName);
    if (name.get() == nullptr) {
        return nullptr;  // out of memory; the virtual machine's exception stays pending
    }
    TRACE_USER("looking up userName=%s\n", name.get());

    jobject result = nullptr;
    passwd pw;
    WipedBuffer passwdBuffer;
    const passwd* entry = lookUp<passwd>(getpwnam_r, name.get(), pw, passwdBuffer);
    if (entry == nullptr) {
        TRACE_USER("passwd entry not found\n");
    } else {
        // The password field never goes to the trace.
        TRACE_USER("pw_name=%s, pw_gid=%d\n", entry->pw_name, static_cast<int>(entry->pw_gid));
        spwd sp;
        WipedBuffer shadowBuffer;
        const char* hash = passwordHash(name.get(), *entry, sp, shadowBuffer);
        if (hash != nullptr) {
            jbyteArray hashBytes = newByteArray(env, hash);
            if (hashBytes != nullptr) {
                result = env->NewObject(userInfoClass, constructor, userName,
                                        static_cast<jint>(entry->pw_gid), hashBytes);
            }
        }
    }
    name.release();
    TRACE_USER("returning\n");
    return result;
}

JNIEXPORT jobject JNICALL Java_com_orvex_hub_collector_web_auth_UnixAccountInfo_getGroupInfo(
    JNIEnv* env, jclass, jstring groupName) {
    jclass groupInfoClass = env->FindClass(kGroupInfoClass);
    if (groupInfoClass == nullptr) {
        TRACE_GROUP("error, class not found: %s\n", kGroupInfoClass);
        return nullptr;
    }
    jmethodID constructor = env->GetMethodID(groupInfoClass, "<init>", kGroupInfoConstructor);
    if (constructor == nullptr) {
        TRACE_GROUP("error, constructor not found: %s\n", kGroupInfoClass);
        return nullptr;
    }
    jclass stringClass = env->FindClass(kStringClass);
    if (stringClass == nullptr) {
        TRACE_GROUP("error, string array class not found\n");
        return nullptr;
    }
    if (groupName == nullptr) {
        return nullptr;
    }

    group gr;
    WipedBuffer groupBuffer;
    const group* entry = nullptr;
    {
        StringChars name(env, groupName);
        if (name.get() == nullptr) {
            return nullptr;  // out of memory; the virtual machine's exception stays pending
        }
        TRACE_GROUP("looking up groupName=%s\n", name.get());
        entry = lookUp<group>(getgrnam_r, name.get(), gr, groupBuffer);
    }

    jobject result = nullptr;
    if (entry == nullptr) {
        TRACE_GROUP("group entry not found");
    } else {
        jsize count = 0;
        while (entry->gr_mem != nullptr && entry->gr_mem[count] != nullptr) {
            ++count;
        }
        TRACE_GROUP("num users in group: %d\n", static_cast<int>(count));
        jobjectArray members = env->NewObjectArray(count, stringClass, nullptr);
        if (members == nullptr) {
            trace("native: error, can't create string array\n");
            return nullptr;
        }
        jsize made = 0;
        for (; made < count; ++made) {
            jstring member = env->NewStringUTF(entry->gr_mem[made]);
            if (member == nullptr) {
                break;
            }
            env->SetObjectArrayElement(members, made, member);
            env->DeleteLocalRef(member);  // large groups must not fill the local frame
        }
        const bool complete = made == count;
        // Every member that was reached is traced, the one whose string failed included.
        traceMembers(*entry, complete ? count : made + 1);
        if (complete) {
            result = env->NewObject(groupInfoClass, constructor, groupName,
                                    static_cast<jint>(entry->gr_gid), members);
        }
    }
    TRACE_GROUP("returning\n");
    return result;
}

JNIEXPORT jbyteArray JNICALL Java_com_orvex_hub_collector_web_auth_UnixAccountInfo_crypt(
    JNIEnv* env, jclass, jbyteArray key, jbyteArray salt) {
    if (key == nullptr || salt == nullptr) {
        return nullptr;
    }
    WipedBuffer keyText;
    WipedBuffer saltText;
    WipedBuffer work;  // crypt's per-call data, zeroed as it must be before first use
    if (!copyText(env, key, keyText) || !copyText(env, salt, saltText) ||
        !work.reset(sizeof(crypt_data))) {
        return nullptr;
    }
    // crypt_rn gives null rather than a failure token when it cannot hash.
    const char* hash =
        crypt_rn(keyText.data(), saltText.data(), work.data(), static_cast<int>(work.size()));
    if (hash == nullptr) {
        const int error = errno;
        trace("Java_UnixAccountInfo_crypt: crypt error: %d\n", error);
        return nullptr;
    }
    // Nothing is traced on success: the result is a password hash.
    return newByteArray(env, hash);
}

}  // extern "C"
