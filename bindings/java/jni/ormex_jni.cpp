// JNI glue of org.ormex.Ormex: one native method per exported function.
// Texts cross as UTF-8 byte arrays (the Java side encodes and decodes with
// StandardCharsets.UTF_8), never as JNI's modified UTF-8, which would mangle
// characters outside the BMP. Every result text is copied into a new byte
// array before the native method returns, so the library's per-thread
// result buffers are never read after the thread's next call. The glue is a
// shared object of its own: the library keeps exactly its exports.
#include <jni.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <ormex.h>

namespace {

JavaVM *g_vm;
jclass g_cls;          // org.ormex.Ormex, held for the life of the process
jmethodID g_deliver;   // Ormex.deliver(EventListener, int, byte[])

// The listener's global reference; g_lk guards it and g_refs, and is never
// held while Java code or the library runs.
pthread_mutex_t g_lk = PTHREAD_MUTEX_INITIALIZER;
jobject g_listener;
int g_refs;            // listener references alive: a test counts leaks
pthread_key_t g_detach_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

// A Java byte[] as a NUL-terminated C string for the length of one call;
// p is NULL for a null array, and also when the copy could not be
// allocated (then failed is set).
struct c_text {
    char *p = nullptr;
    bool failed = false;

    c_text(JNIEnv *env, jbyteArray a) {
        if (a == nullptr)
            return;
        jsize n = env->GetArrayLength(a);
        p = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (p == nullptr) {
            failed = true;
            return;
        }
        env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte *>(p));
        p[n] = '\0';
    }
    ~c_text() { free(p); }
    c_text(const c_text &) = delete;
    c_text &operator=(const c_text &) = delete;
};

// A copy of a library text as a Java byte[]; NULL (with the JVM's
// OutOfMemoryError pending) when the array cannot be made.
jbyteArray to_java(JNIEnv *env, const char *s) {
    jsize n = static_cast<jsize>(strlen(s));
    jbyteArray a = env->NewByteArray(n);
    if (a != nullptr)
        env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(s));
    return a;
}

// The shapes most native methods share: one text argument for a library
// call whose result is a text or a code. A copy that cannot be made gives
// NULL or ORMEX_ERR_NOMEM and the library is not called.
jbyteArray text_call(JNIEnv *env, jbyteArray arg, const char *(*fn)(const char *)) {
    c_text t(env, arg);
    return t.failed ? nullptr : to_java(env, fn(t.p));
}

jint code_call(JNIEnv *env, jbyteArray arg, int (*fn)(const char *)) {
    c_text t(env, arg);
    return t.failed ? ORMEX_ERR_NOMEM : fn(t.p);
}

void detach_thread(void *) {
    if (g_vm != nullptr)
        g_vm->DetachCurrentThread();
}

void make_detach_key() {
    pthread_key_create(&g_detach_key, detach_thread);
}

// The JNIEnv of the library's event thread, attached to the JVM (as a
// daemon, so it never keeps the JVM alive) on its first event and detached
// when the thread ends.
JNIEnv *event_env() {
    JNIEnv *env = nullptr;
    if (g_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK)
        return env;
    if (g_vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), nullptr) != JNI_OK)
        return nullptr;
    pthread_once(&g_key_once, make_detach_key);
    pthread_setspecific(g_detach_key, g_vm);
    return env;
}

// The library's event handler: takes a local reference to the listener
// under the lock, then calls Java without it.
void on_event(void *, int kind, const char *json) {
    JNIEnv *env = event_env();
    if (env == nullptr)
        return;
    pthread_mutex_lock(&g_lk);
    jobject l = g_listener != nullptr ? env->NewLocalRef(g_listener) : nullptr;
    pthread_mutex_unlock(&g_lk);
    if (l == nullptr)
        return;
    jbyteArray j = to_java(env, json);
    if (j != nullptr) {
        env->CallStaticVoidMethod(g_cls, g_deliver, l, kind, j);
        env->DeleteLocalRef(j);
    }
    if (env->ExceptionCheck())
        env->ExceptionClear();
    env->DeleteLocalRef(l);
}

// Replaces the listener reference; the old one is released.
void swap_listener(JNIEnv *env, jobject g) {
    pthread_mutex_lock(&g_lk);
    jobject old = g_listener;
    g_listener = g;
    if (g != nullptr)
        g_refs++;
    if (old != nullptr)
        g_refs--;
    pthread_mutex_unlock(&g_lk);
    if (old != nullptr)
        env->DeleteGlobalRef(old);
}

}  // namespace

#define ORMEX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_org_ormex_Ormex_##name

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK)
        return JNI_ERR;
    jclass c = env->FindClass("org/ormex/Ormex");
    if (c == nullptr)
        return JNI_ERR;
    g_deliver = env->GetStaticMethodID(c, "deliver", "(Lorg/ormex/Ormex$EventListener;I[B)V");
    g_cls = static_cast<jclass>(env->NewGlobalRef(c));
    env->DeleteLocalRef(c);
    if (g_deliver == nullptr || g_cls == nullptr)
        return JNI_ERR;
    g_vm = vm;
    return JNI_VERSION_1_6;
}

ORMEX_JNI(jint, nListenerRefs)(JNIEnv *, jclass) {
    pthread_mutex_lock(&g_lk);
    int n = g_refs;
    pthread_mutex_unlock(&g_lk);
    return n;
}

// Status and version

ORMEX_JNI(jbyteArray, nVersion)(JNIEnv *env, jclass) {
    return to_java(env, ormex_version());
}

ORMEX_JNI(jint, nLastCode)(JNIEnv *, jclass) {
    return ormex_last_code();
}

ORMEX_JNI(jbyteArray, nLastError)(JNIEnv *env, jclass) {
    return to_java(env, ormex_last_error());
}

ORMEX_JNI(jbyteArray, nStrerror)(JNIEnv *env, jclass, jint code) {
    return to_java(env, ormex_strerror(code));
}

// Server

ORMEX_JNI(jint, nConfig)(JNIEnv *env, jclass, jbyteArray key, jbyteArray value) {
    c_text k(env, key), v(env, value);
    if (k.failed || v.failed)
        return ORMEX_ERR_NOMEM;
    return ormex_config(k.p, v.p);
}

ORMEX_JNI(jint, nStart)(JNIEnv *env, jclass, jbyteArray bind, jint port, jbyteArray name,
                        jobjectArray roots) {
    c_text b(env, bind), n(env, name);
    jsize count = roots != nullptr ? env->GetArrayLength(roots) : 0;
    // Each root's copy lives in one allocation: the pointers, then the texts.
    size_t bytes = sizeof(char *) * static_cast<size_t>(count);
    for (jsize i = 0; i < count; i++) {
        jbyteArray r = static_cast<jbyteArray>(env->GetObjectArrayElement(roots, i));
        bytes += (r != nullptr ? static_cast<size_t>(env->GetArrayLength(r)) : 0) + 1;
        env->DeleteLocalRef(r);
    }
    char **list = static_cast<char **>(malloc(bytes > 0 ? bytes : 1));
    if (list == nullptr || b.failed || n.failed) {
        free(list);
        return ORMEX_ERR_NOMEM;
    }
    char *at = reinterpret_cast<char *>(list + count);
    for (jsize i = 0; i < count; i++) {
        jbyteArray r = static_cast<jbyteArray>(env->GetObjectArrayElement(roots, i));
        if (r == nullptr) {
            list[i] = nullptr;
            continue;
        }
        jsize len = env->GetArrayLength(r);
        env->GetByteArrayRegion(r, 0, len, reinterpret_cast<jbyte *>(at));
        at[len] = '\0';
        list[i] = at;
        at += len + 1;
        env->DeleteLocalRef(r);
    }
    int rc = ormex_start(b.p, port, n.p, count > 0 ? list : nullptr, count);
    free(list);
    return rc;
}

ORMEX_JNI(void, nStop)(JNIEnv *, jclass) {
    ormex_stop();
}

ORMEX_JNI(jint, nIsRunning)(JNIEnv *, jclass) {
    return ormex_is_running();
}

ORMEX_JNI(jbyteArray, nDescriptionUrl)(JNIEnv *env, jclass) {
    return to_java(env, ormex_description_url());
}

ORMEX_JNI(jint, nHttpPort)(JNIEnv *, jclass) {
    return ormex_http_port();
}

ORMEX_JNI(jint, nSetAddress)(JNIEnv *env, jclass, jbyteArray bind) {
    return code_call(env, bind, ormex_set_address);
}

// The library is told first, so a refusal (from inside the listener, say)
// leaves the old listener in place and its words in lastError.
ORMEX_JNI(jint, nSetEventListener)(JNIEnv *env, jclass, jobject listener) {
    jobject g = nullptr;
    if (listener != nullptr) {
        g = env->NewGlobalRef(listener);
        if (g == nullptr)
            return ORMEX_ERR_NOMEM;
    }
    int rc = ormex_set_event_handler(listener != nullptr ? on_event : nullptr, nullptr);
    if (rc < 0) {
        if (g != nullptr)
            env->DeleteGlobalRef(g);
        return rc;
    }
    swap_listener(env, g);
    return rc;
}

// Identity and descriptions

ORMEX_JNI(jbyteArray, nUdn)(JNIEnv *env, jclass) {
    return to_java(env, ormex_udn());
}

ORMEX_JNI(jbyteArray, nDescriptionXml)(JNIEnv *env, jclass) {
    return to_java(env, ormex_description_xml());
}

ORMEX_JNI(jbyteArray, nScpdXml)(JNIEnv *env, jclass, jbyteArray service) {
    return text_call(env, service, ormex_scpd_xml);
}

// Content

ORMEX_JNI(jint, nAddPath)(JNIEnv *env, jclass, jbyteArray path) {
    return code_call(env, path, ormex_add_path);
}

ORMEX_JNI(jint, nRemovePath)(JNIEnv *env, jclass, jbyteArray path) {
    return code_call(env, path, ormex_remove_path);
}

ORMEX_JNI(jint, nRootCount)(JNIEnv *, jclass) {
    return ormex_root_count();
}

ORMEX_JNI(jint, nRescan)(JNIEnv *, jclass) {
    return ormex_rescan();
}

ORMEX_JNI(jint, nSystemUpdateId)(JNIEnv *, jclass) {
    return ormex_system_update_id();
}

ORMEX_JNI(jbyteArray, nRootJson)(JNIEnv *env, jclass, jint i) {
    return to_java(env, ormex_root_json(i));
}

ORMEX_JNI(jbyteArray, nDidlFor)(JNIEnv *env, jclass, jbyteArray id, jint start, jint count) {
    c_text o(env, id);
    if (o.failed)
        return nullptr;
    return to_java(env, ormex_didl_for(o.p, start, count));
}

ORMEX_JNI(jbyteArray, nDidlMetadata)(JNIEnv *env, jclass, jbyteArray id) {
    return text_call(env, id, ormex_didl_metadata);
}

ORMEX_JNI(jbyteArray, nObjectIdForPath)(JNIEnv *env, jclass, jbyteArray key) {
    return text_call(env, key, ormex_object_id_for_path);
}

// Media types

ORMEX_JNI(jbyteArray, nMimeFor)(JNIEnv *env, jclass, jbyteArray name) {
    return text_call(env, name, ormex_mime_for);
}

ORMEX_JNI(jbyteArray, nUpnpClassFor)(JNIEnv *env, jclass, jbyteArray name) {
    return text_call(env, name, ormex_upnp_class_for);
}

ORMEX_JNI(jbyteArray, nProtocolInfoFor)(JNIEnv *env, jclass, jbyteArray name) {
    return text_call(env, name, ormex_protocol_info_for);
}

// Offline protocol layers

ORMEX_JNI(jint, nParseRange)(JNIEnv *env, jclass, jbyteArray hdr, jlong size, jlongArray out) {
    c_text h(env, hdr);
    if (h.failed)
        return ORMEX_ERR_NOMEM;
    long long a = 0, b = 0;
    int rc = ormex_parse_range(h.p, size, &a, &b);
    if (out != nullptr) {
        jlong v[2] = {static_cast<jlong>(a), static_cast<jlong>(b)};
        env->SetLongArrayRegion(out, 0, 2, v);
    }
    return rc;
}

ORMEX_JNI(jint, nNaturalCompare)(JNIEnv *env, jclass, jbyteArray a, jbyteArray b) {
    c_text x(env, a), y(env, b);
    if (x.failed || y.failed)
        return 0;
    return ormex_natural_compare(x.p, y.p);
}

ORMEX_JNI(jbyteArray, nSoapInvoke)(JNIEnv *env, jclass, jbyteArray service, jbyteArray action,
                                   jbyteArray body) {
    c_text s(env, service), a(env, action), b(env, body);
    if (s.failed || a.failed || b.failed)
        return nullptr;
    return to_java(env, ormex_soap_invoke(s.p, a.p, b.p));
}

ORMEX_JNI(jbyteArray, nResolveUrl)(JNIEnv *env, jclass, jbyteArray path) {
    return text_call(env, path, ormex_resolve_url);
}

ORMEX_JNI(jbyteArray, nSsdpResponses)(JNIEnv *env, jclass, jbyteArray msearch) {
    return text_call(env, msearch, ormex_ssdp_responses);
}

ORMEX_JNI(jint, nSubscriberCount)(JNIEnv *, jclass) {
    return ormex_subscriber_count();
}
