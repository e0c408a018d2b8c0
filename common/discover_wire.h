/* The wire of network-module discovery, shared by the search (discover_aWeave.c) and the
 * packet server's responders. Loopback: a query (the magic, 4 bytes little-endian) to the
 * group on port QUERY+k is answered with a linkSpec on ANSWER+k, k the server's first free
 * query port. Network: a czmq beacon on BEACON_PORT carries the discovery text; a server
 * that hears it publishes its linkSpec every BEACON_INTERVAL_MS for a while. */
#ifndef TESSAFORM_DISCOVER_WIRE_H
#define TESSAFORM_DISCOVER_WIRE_H

#define aDISCOVERY_LOOPBACK_GROUP 0xE0000007u /* 224.0.0.7, host order */
#define aDISCOVERY_QUERY_PORT 9850
#define aDISCOVERY_ANSWER_PORT 9950
#define aDISCOVERY_PORT_COUNT 50
#define aDISCOVERY_MAGIC 0xABCDDCBAu
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_INTERVAL_MS 100
#define aDISCOVERY_BEACON_TEXT "Tessaform2-Discovery"
#define aDISCOVERY_BEACON_TEXT_LENGTH (sizeof(aDISCOVERY_BEACON_TEXT) - 1)

#endif
