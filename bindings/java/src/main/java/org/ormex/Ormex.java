package org.ormex;

import java.nio.charset.StandardCharsets;

/**
 * The ormex media server from Java: one static method per exported C
 * function of the library, named in camelCase without the {@code ormex_}
 * prefix ({@code ormex_add_path} is {@link #addPath}).
 *
 * <p>Every text crosses the native boundary as UTF-8 bytes, never as JNI's
 * modified UTF-8, so file names with characters outside the BMP arrive
 * intact. A text argument holding U+0000 cannot be a C string: such calls
 * throw {@link IllegalArgumentException} before reaching the library. A
 * {@code null} argument is passed on as the C NULL, which the library turns
 * into its argument error where it is not allowed.
 *
 * <p>Integer results are the C results: negative on failure, one of the
 * {@code ERR_} constants, with the reason in {@link #lastMessage()} of the
 * calling thread. Text results are copied into a Java {@code String} before
 * the native method returns, so they stay valid whatever the thread calls
 * next; a failed text call returns "" and leaves its code in
 * {@link #lastCode()}.
 *
 * <p>The native part is {@code libormex_jni.so}, which links the library
 * ({@code libmeravox-veldrix-dlna-upnp-media-server.so}); both must be on
 * the library path ({@code java.library.path}, or an Android app's
 * {@code jniLibs}).
 */
public final class Ormex {
    /** Invalid argument (and, for text results, out of memory). */
    public static final int ERR_ARG = -1;
    /** Out of memory: the same value as {@link #ERR_ARG}. */
    public static final int ERR_NOMEM = -1;
    /** Wrong state, e.g. the server is running, or is not. */
    public static final int ERR_STATE = -2;
    /** Network failure. */
    public static final int ERR_NET = -3;
    /** Path not found or not shared. */
    public static final int ERR_PATH = -4;
    /** A thread could not be started. */
    public static final int ERR_THREAD = -5;
    /** Too many shared roots. */
    public static final int ERR_ROOTS = -6;
    /** Not a file, folder or media file. */
    public static final int ERR_KIND = -7;

    /**
     * Receives the library's events: {@code kind} is the event's number
     * ({@code ORMEX_EV_} of the C header) and {@code json} one JSON object
     * whose {@code "event"} member names it. Called on one library thread,
     * in order, never while the library holds a lock. A listener must not
     * call {@link #start}, {@link #stop}, {@link #setAddress} or
     * {@link #setEventListener}; it may call any other method. What it
     * throws is caught and dropped.
     */
    public interface EventListener {
        void onEvent(int kind, String json);
    }

    static {
        System.loadLibrary("ormex_jni");
    }

    private Ormex() {
    }

    // Status and version

    public static String version() {
        return text(nVersion());
    }

    /** The calling thread's status code of its last call that sets one. */
    public static int lastCode() {
        return nLastCode();
    }

    /** The calling thread's message ({@code ormex_last_error}). */
    public static String lastError() {
        return text(nLastError());
    }

    /** The same as {@link #lastError()}: the calling thread's message. */
    public static String lastMessage() {
        return lastError();
    }

    /** The words for an {@code ERR_} code; a fixed text for unknown codes. */
    public static String strerror(int code) {
        return text(nStrerror(code));
    }

    // Server

    public static int config(String key, String value) {
        return nConfig(bytes(key), bytes(value));
    }

    /**
     * Starts the server on the IPv4 address of one interface (a literal
     * such as {@code "192.168.1.20"}: the library picks none itself; port 0
     * lets the system choose) and shares the given paths, which may be
     * {@code null} or empty.
     */
    public static int start(String bindIp, int httpPort, String friendlyName, String[] paths) {
        byte[][] roots = null;
        if (paths != null) {
            roots = new byte[paths.length][];
            for (int i = 0; i < paths.length; i++) {
                roots[i] = bytes(paths[i]);
            }
        }
        return nStart(bytes(bindIp), httpPort, bytes(friendlyName), roots);
    }

    public static void stop() {
        nStop();
    }

    public static boolean isRunning() {
        return nIsRunning() != 0;
    }

    public static String descriptionUrl() {
        return text(nDescriptionUrl());
    }

    public static int httpPort() {
        return nHttpPort();
    }

    /** Moves the running server to another IPv4 address (same port). */
    public static int setAddress(String bind) {
        return nSetAddress(bytes(bind));
    }

    /**
     * Sets the one listener of the library's events; {@code null} removes
     * it. 0 on success; {@link #ERR_STATE} when called from the listener
     * itself.
     */
    public static int setEventListener(EventListener listener) {
        return nSetEventListener(listener);
    }

    // Identity and descriptions

    public static String udn() {
        return text(nUdn());
    }

    public static String descriptionXml() {
        return text(nDescriptionXml());
    }

    public static String scpdXml(String service) {
        return text(nScpdXml(bytes(service)));
    }

    // Content

    public static int addPath(String path) {
        return nAddPath(bytes(path));
    }

    public static int removePath(String path) {
        return nRemovePath(bytes(path));
    }

    public static int rootCount() {
        return nRootCount();
    }

    public static int rescan() {
        return nRescan();
    }

    /** The SystemUpdateID: the unsigned counter's bits in an int. */
    public static int systemUpdateId() {
        return nSystemUpdateId();
    }

    public static String rootJson(int i) {
        return text(nRootJson(i));
    }

    public static String didlFor(String objectId, int start, int count) {
        return text(nDidlFor(bytes(objectId), start, count));
    }

    public static String didlMetadata(String objectId) {
        return text(nDidlMetadata(bytes(objectId)));
    }

    public static String objectIdForPath(String key) {
        return text(nObjectIdForPath(bytes(key)));
    }

    // Media types

    public static String mimeFor(String filename) {
        return text(nMimeFor(bytes(filename)));
    }

    public static String upnpClassFor(String filename) {
        return text(nUpnpClassFor(bytes(filename)));
    }

    public static String protocolInfoFor(String filename) {
        return text(nProtocolInfoFor(bytes(filename)));
    }

    // Offline protocol layers

    /**
     * Parses a Range header against a size: 0 with the first and last byte
     * in {@code out[0]} and {@code out[1]} (an array of at least two), 416
     * when unsatisfiable, -1 when malformed.
     */
    public static int parseRange(String hdr, long size, long[] out) {
        if (out != null && out.length < 2) {
            throw new IllegalArgumentException("parseRange needs an array of two");
        }
        return nParseRange(bytes(hdr), size, out);
    }

    public static int naturalCompare(String a, String b) {
        return nNaturalCompare(bytes(a), bytes(b));
    }

    public static String soapInvoke(String service, String soapAction, String body) {
        return text(nSoapInvoke(bytes(service), bytes(soapAction), bytes(body)));
    }

    public static String resolveUrl(String urlPath) {
        return text(nResolveUrl(bytes(urlPath)));
    }

    public static String ssdpResponses(String msearch) {
        return text(nSsdpResponses(bytes(msearch)));
    }

    public static int subscriberCount() {
        return nSubscriberCount();
    }

    // UTF-8 at the boundary

    private static byte[] bytes(String s) {
        if (s == null) {
            return null;
        }
        if (s.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("a text for the library cannot hold U+0000");
        }
        return s.getBytes(StandardCharsets.UTF_8);
    }

    private static String text(byte[] b) {
        return b == null ? "" : new String(b, StandardCharsets.UTF_8);
    }

    // Called by the glue on the library's event thread.
    private static void deliver(EventListener l, int kind, byte[] json) {
        try {
            l.onEvent(kind, text(json));
        } catch (Throwable t) {
            // A listener's failure must not reach the library's thread.
        }
    }

    // Test seam: the global references the glue holds for listeners.
    static native int nListenerRefs();

    private static native byte[] nVersion();
    private static native int nLastCode();
    private static native byte[] nLastError();
    private static native byte[] nStrerror(int code);
    private static native int nConfig(byte[] key, byte[] value);
    private static native int nStart(byte[] bind, int port, byte[] name, byte[][] roots);
    private static native void nStop();
    private static native int nIsRunning();
    private static native byte[] nDescriptionUrl();
    private static native int nHttpPort();
    private static native int nSetAddress(byte[] bind);
    private static native int nSetEventListener(EventListener l);
    private static native byte[] nUdn();
    private static native byte[] nDescriptionXml();
    private static native byte[] nScpdXml(byte[] service);
    private static native int nAddPath(byte[] path);
    private static native int nRemovePath(byte[] path);
    private static native int nRootCount();
    private static native int nRescan();
    private static native int nSystemUpdateId();
    private static native byte[] nRootJson(int i);
    private static native byte[] nDidlFor(byte[] id, int start, int count);
    private static native byte[] nDidlMetadata(byte[] id);
    private static native byte[] nObjectIdForPath(byte[] key);
    private static native byte[] nMimeFor(byte[] name);
    private static native byte[] nUpnpClassFor(byte[] name);
    private static native byte[] nProtocolInfoFor(byte[] name);
    private static native int nParseRange(byte[] hdr, long size, long[] out);
    private static native int nNaturalCompare(byte[] a, byte[] b);
    private static native byte[] nSoapInvoke(byte[] service, byte[] action, byte[] body);
    private static native byte[] nResolveUrl(byte[] path);
    private static native byte[] nSsdpResponses(byte[] msearch);
    private static native int nSubscriberCount();
}
