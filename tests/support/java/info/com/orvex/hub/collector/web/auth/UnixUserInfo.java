// Stand-in for the collector's user record, with the constructor the library calls.
package com.orvex.hub.collector.web.auth;

public final class UnixUserInfo {
    public final String name;
    public final int gid;
    public final byte[] passwordHash;

    public UnixUserInfo(String name, int gid, byte[] passwordHash) {
        this.name = name;
        this.gid = gid;
        this.passwordHash = passwordHash;
    }
}
