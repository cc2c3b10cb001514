import org.ormex.Ormex;

/**
 * Shares one folder on this machine only (127.0.0.1), prints every event
 * the library reports, and stops when Enter is pressed (or input ends).
 *
 *     java -Djava.library.path=DIR -cp ormex.jar:ormex-example.jar Serve FOLDER
 */
public final class Serve {
    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: Serve FOLDER");
            System.exit(2);
        }
        Ormex.setEventListener((kind, json) -> System.out.println("event " + kind + ": " + json));
        if (Ormex.start("127.0.0.1", 0, "Java example", null) < 0) {
            System.err.println("start failed: " + Ormex.lastMessage());
            System.exit(1);
        }
        System.out.println("serving at " + Ormex.descriptionUrl());
        if (Ormex.addPath(args[0]) < 0) {
            System.err.println(args[0] + ": " + Ormex.lastMessage());
        }
        System.out.println("press Enter to stop");
        System.in.read();
        Ormex.stop();
        Ormex.setEventListener(null);
        System.out.println("stopped");
    }
}
