/*
 * Greets the nodes nearest the own ID with the own node record, and counts each asked node's
 * greeting answer as one node done in the base class.
 */
#include "dht/requests/HelloRequester.h"

#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "net/UDPDynamicAnnex.h"

HelloRequester::HelloRequester(FlockContext& context, int32_t maxNodes)
    : Requester(context, context.ownId, maxNodes)
{
}

void HelloRequester::send(const Node& node)
{
    uint8_t body[1 + Node::kRecordSize];
    body[0] = flock_op::kHello;
    FlockServer::ownNode(context_).toBytes(body + 1);
    if (context_.replies != nullptr)
        context_.replies->sendAndExpect(body, sizeof body, FlockReplyServer::kHelloTimeoutMs, node, this);
}

int HelloRequester::onMessage(Node& node, UDPMessage& message)
{
    // An answer from a node not on the asked list, such as a second one after it was counted, is
    // left unclaimed.
    if (message.opcode != flock_op::kHelloAnswer || !isAsked(node)) return kNotMine;
    onNodeDone(node);  // may end and delete this requester
    return kDone;
}
