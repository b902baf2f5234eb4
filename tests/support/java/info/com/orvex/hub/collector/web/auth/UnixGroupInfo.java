// Stand-in for the collector's group record, with the constructor the library calls.
package com.orvex.hub.collector.web.auth;

public final class UnixGroupInfo {
    public final String name;
    public final int gid;
    public final String[] members;

    public UnixGroupInfo(String name, int gid, String[] members) {
        this.name = name;
        this.gid = gid;
        this.members = members;
    }
}
