// A group record without the constructor the library looks for.
package com.orvex.hub.collector.web.auth;

public final class UnixGroupInfo {
    public UnixGroupInfo(String name, long gid, String[] members) {}
}
