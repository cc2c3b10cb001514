package org.ormex;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The binding on the desktop JVM, against the real library: texts outside
 * the BMP and XML-special names equal the C library's bytes, events reach
 * the listener, threads keep their own results, listener references are
 * released, and stop returns promptly with a listener set.
 *
 *     java -Djava.library.path=DIR -cp ormex.jar:ormex-test.jar org.ormex.OrmexTest JAVA_REF
 */
public final class OrmexTest {
    private static int passed;
    private static int failed;
    private static String javaRef;

    private static final String FOLDER = "Ferien \uD83C\uDFAC &<> \u00e9";
    private static final String FILM = "Film \uD83D\uDE00 &<>.mp4";
    private static final String ODD = "odd \u0001\u007f name.mp3";

    public static void main(String[] args) throws Exception {
        javaRef = args[0];
        Path dir = Files.createTempDirectory("ormex-java");
        try {
            makeTree(dir);
            offlineTextsEqualTheLibrarys(dir);
            argumentsAndCodes();
            threadsKeepTheirOwnResults();
            listenerReferencesAreReleased();
            eventsReachTheListener(dir);
        } finally {
            Ormex.stop();
            Ormex.setEventListener(null);
            removeTree(dir);
        }
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }

    private static void check(boolean ok, String what) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what);
        }
    }

    private static void makeTree(Path dir) throws Exception {
        Path sub = Files.createDirectory(dir.resolve(FOLDER));
        Files.write(sub.resolve(FILM), new byte[256 * 1024]);
        Files.write(sub.resolve(ODD), new byte[1024]);
    }

    private static void removeTree(Path dir) throws Exception {
        try (Stream<Path> all = Files.walk(dir)) {
            for (Path p : (Iterable<Path>) all.sorted(Comparator.reverseOrder())::iterator) {
                Files.deleteIfExists(p);
            }
        }
    }

    // What the C library prints for the same input, as UTF-8 text.
    private static String ref(String... args) throws Exception {
        List<String> cmd = new ArrayList<>();
        cmd.add(javaRef);
        for (String a : args) {
            cmd.add(a);
        }
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        byte[] out = p.getInputStream().readAllBytes();
        check(p.waitFor() == 0, "java_ref " + String.join(" ", args) + " exit status");
        return new String(out, StandardCharsets.UTF_8);
    }

    private static void offlineTextsEqualTheLibrarys(Path dir) throws Exception {
        String root = dir.toRealPath().toString();
        check(Ormex.addPath(root) >= 0, "addPath: " + Ormex.lastMessage());
        String key = "D:" + root + "|" + FOLDER;
        String id = Ormex.objectIdForPath(key);
        check(id.length() == 16, "objectIdForPath gives 16 hex digits: " + id);
        check(id.equals(ref("id", key)), "objectIdForPath equals the C result");
        String top = Ormex.didlFor("0", 0, 0);
        check(top.equals(ref("didl", root, "0")), "didlFor(\"0\") equals the C text");
        String didl = Ormex.didlFor(id, 0, 0);
        check(didl.equals(ref("didl", root, id)), "didlFor of the folder equals the C text byte for byte");
        check(didl.contains("Film \uD83D\uDE00 &amp;&lt;&gt;"), "a name outside the BMP survives: " + didl);
        check(Ormex.didlMetadata(id).contains("Ferien \uD83C\uDFAC &amp;&lt;&gt; \u00e9"),
              "didlMetadata names the folder");
        check(Ormex.removePath(root) == 0, "removePath");
    }

    private static void argumentsAndCodes() {
        check(Ormex.addPath(null) == Ormex.ERR_ARG, "addPath(null) is the argument error");
        check(Ormex.lastCode() == Ormex.ERR_ARG || Ormex.lastCode() == 0, "lastCode after addPath(null)");
        check(!Ormex.lastMessage().isEmpty(), "a failure leaves its message");
        check(Ormex.removePath("/no/such/ormex/path") == Ormex.ERR_PATH, "removePath of an unshared path");
        check(Ormex.mimeFor(null).isEmpty(), "mimeFor(null) is empty");
        check(Ormex.mimeFor("a.mp4").equals("video/mp4"), "mimeFor");
        boolean threw = false;
        try {
            Ormex.addPath("a\0b");
        } catch (IllegalArgumentException e) {
            threw = true;
        }
        check(threw, "a text holding U+0000 is refused before the library");
        long[] r = new long[2];
        check(Ormex.parseRange("bytes=10-19", 100, r) == 0 && r[0] == 10 && r[1] == 19, "parseRange");
        check(Ormex.naturalCompare("a2", "a10") < 0, "naturalCompare");
        for (int code = Ormex.ERR_KIND; code <= 0; code++) {
            check(!Ormex.strerror(code).isEmpty(), "strerror(" + code + ")");
        }
        check(!Ormex.strerror(12345).isEmpty(), "strerror of an unknown code");
        check(Ormex.setAddress("127.0.0.1") == Ormex.ERR_STATE, "setAddress while stopped");
        check(!Ormex.version().isEmpty(), "version");
    }

    // Each thread asks for texts of its own in the same result groups; a
    // text read after another thread's call must still be its own.
    private static void threadsKeepTheirOwnResults() throws Exception {
        final String[] names = {"a.mp4", "b.mp3", "c.jpg", "d.mkv", "e.flac", "f.png", "g.avi", "h.srt"};
        final String[] mimes = new String[names.length];
        final String[] ids = new String[names.length];
        for (int t = 0; t < names.length; t++) {
            mimes[t] = Ormex.protocolInfoFor(names[t]);
            ids[t] = Ormex.objectIdForPath("F:/thread/" + t);
        }
        AtomicInteger wrong = new AtomicInteger();
        Thread[] threads = new Thread[names.length];
        for (int t = 0; t < threads.length; t++) {
            final int me = t;
            threads[t] = new Thread(() -> {
                for (int i = 0; i < 2000; i++) {
                    String pi = Ormex.protocolInfoFor(names[me]);
                    String id = Ormex.objectIdForPath("F:/thread/" + me);
                    if (!pi.equals(mimes[me]) || !id.equals(ids[me])) {
                        wrong.incrementAndGet();
                    }
                }
            });
            threads[t].start();
        }
        for (Thread th : threads) {
            th.join(30000);
        }
        check(wrong.get() == 0, "8 threads get their own results (" + wrong.get() + " wrong)");
    }

    private static void listenerReferencesAreReleased() {
        check(Ormex.nListenerRefs() == 0, "no listener reference at first");
        check(Ormex.setEventListener((k, j) -> { }) == 0, "set a listener");
        check(Ormex.nListenerRefs() == 1, "one reference while set");
        check(Ormex.setEventListener((k, j) -> { }) == 0, "replace the listener");
        check(Ormex.nListenerRefs() == 1, "the replaced listener's reference is released");
        check(Ormex.setEventListener(null) == 0, "remove the listener");
        check(Ormex.nListenerRefs() == 0, "no reference after removal");
    }

    // Collects events; wait() returns the first whose text holds a word.
    private static final class Collector implements Ormex.EventListener {
        private final List<String> seen = new ArrayList<>();
        volatile String threadName;
        // What removing the listener from inside it gave, on the first event.
        volatile int refusal = 1;
        volatile String refusalWords;

        @Override
        public synchronized void onEvent(int kind, String json) {
            threadName = Thread.currentThread().getName();
            if (refusalWords == null) {
                refusal = Ormex.setEventListener(null);
                refusalWords = Ormex.lastError();
            }
            seen.add(kind + " " + json);
            notifyAll();
        }

        synchronized String await(String word, long ms) throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            while (true) {
                for (String s : seen) {
                    if (s.contains(word)) {
                        return s;
                    }
                }
                long left = end - System.currentTimeMillis();
                if (left <= 0) {
                    return null;
                }
                wait(left);
            }
        }
    }

    private static void eventsReachTheListener(Path dir) throws Exception {
        Collector c = new Collector();
        check(Ormex.setEventListener(c) == 0, "set the collector");
        check(Ormex.start("127.0.0.1", 0, "Java test", null) == 0, "start: " + Ormex.lastMessage());
        String root = dir.toRealPath().toString();
        check(Ormex.addPath(root) >= 0, "addPath while running");
        String scan = c.await("\"scan_done\"", 10000);
        check(scan != null && scan.startsWith("1 "), "scan_done arrives as kind 1: " + scan);
        check(c.refusal == Ormex.ERR_STATE && c.refusalWords != null
                  && c.refusalWords.contains("not allowed from the event handler"),
              "the listener cannot remove itself, and is told why: " + c.refusal + " " + c.refusalWords);
        String id = Ormex.objectIdForPath("D:" + root + "|" + FOLDER);
        Matcher m = Pattern.compile("<res [^>]*>([^<]+\\.mp4)</res>").matcher(Ormex.didlFor(id, 0, 0));
        check(m.find(), "the film has a res URL");
        if (m.find(0)) {
            byte[] body = get(m.group(1).replace("&amp;", "&"));
            check(body.length == 256 * 1024, "the whole film streamed: " + body.length);
            check(c.await("\"stream_start\"", 5000) != null, "stream_start arrives");
            check(c.await("\"stream_end\"", 5000) != null, "stream_end arrives");
        }
        check(c.threadName != null && !c.threadName.equals(Thread.currentThread().getName()),
              "events come on a library thread");
        long t0 = System.nanoTime();
        Ormex.stop();
        long ms = (System.nanoTime() - t0) / 1000000;
        System.out.println("stop with a listener set: " + ms + " ms");
        check(ms < 1000, "stop with a listener set returns promptly (" + ms + " ms)");
        check(Ormex.setEventListener(null) == 0 && Ormex.nListenerRefs() == 0, "listener removed after stop");
    }

    private static byte[] get(String url) throws Exception {
        HttpURLConnection h = (HttpURLConnection) new URL(url).openConnection();
        h.setConnectTimeout(5000);
        h.setReadTimeout(5000);
        try (InputStream in = h.getInputStream()) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            in.transferTo(out);
            return out.toByteArray();
        } finally {
            h.disconnect();
        }
    }
}
