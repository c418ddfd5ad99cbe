#pragma once
// IZoClient and IZoRixSync across processes: their method tables for the component layer's
// generic marshalling, and their proxies. A program that reaches the link in a local server,
// and a server that hosts it, make them known once before the first creation.
void registerLinkInterfaces();
