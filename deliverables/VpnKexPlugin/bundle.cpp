// VpnKexPlugin: the IKEv2 VPN plug-in bundle. Its entry points
// (Plugin_VPNTunnelInit, ...Connect, ...Disconnect, ...AuthenticateComplete,
// ...EnvironmentEvent, ...Dispose) come with network_vpnkex, linked whole;
// the VPN host finds them by name.
