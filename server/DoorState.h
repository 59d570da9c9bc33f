#pragma once

// Where a connection stands at the door, from its accept to its place. It is
// the one thing every rule of the door reads: who may be closed for a
// newcomer, who counts toward the waiting room and toward its address's
// bound, whose client details are still due, who is polled, who takes a
// strike when it goes, and what the log says of it. Each rule below is a
// switch without a default, so a state added here is a compiler warning in
// every rule until that rule says what becomes of it.
enum class DoorState
{
    Silent,       // nothing has come from it
    KeptAlive,    // keep-alives only, each taken and answered
    PartRead,     // part of its first frame has come
    WaitsForTurn, // it has said who it is and waits, without threads, for one of two things: a remote client
                  // that is not approved for its address's turn to be placed, any client for a place that a
                  // leaving one still holds
    Ended,        // it has said who it is (its first frame is whole) and its peer has ended its stream before
                  // it took a place: a one-shot query, or a peer that closed and will never read its answers
    Placed,       // it holds a place, with threads of its own
    Leaving,      // it holds a place and its peer has ended its stream or gone: once what it sent is handled and
                  // what waits for it is sent (or cannot be), the place is free
};

// It holds one of the places (one that is leaving holds its place, and its
// threads, until they are done).
constexpr bool HoldsAPlace(DoorState state)
{
    switch (state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
    case DoorState::PartRead:
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
        return false;
    case DoorState::Placed:
    case DoorState::Leaving:
        return true;
    }
    return false;
}

// Its place is to be free soon without anyone closing it: its peer has ended
// its stream or gone.
constexpr bool FreesItsPlace(DoorState state)
{
    switch (state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
    case DoorState::PartRead:
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
    case DoorState::Placed:
        return false;
    case DoorState::Leaving:
        return true;
    }
    return false;
}

// It waits in the room that holds a bounded number of connections which have
// not said who they are, and may be closed there for a newcomer. A
// connection waiting for its turn is not among them: it has said who it is,
// its address's bound holds it, and its turn ends its wait.
constexpr bool WaitsInTheRoom(DoorState state)
{
    switch (state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
    case DoorState::PartRead:
        return true;
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
    case DoorState::Placed:
    case DoorState::Leaving:
        return false;
    }
    return false;
}

// Its client details are due by its deadline; one that waits for its turn
// has said who it is and waits past it.
constexpr bool DetailsAreDue(DoorState state)
{
    return WaitsInTheRoom(state);
}

// The door's poll is to tell when something comes from it. Part of a frame
// waiting unread would make the poll report it at once, over and over, and
// so would whole client details waiting for their turn: those are looked at
// again on their own schedule.
constexpr bool IsPolled(DoorState state)
{
    switch (state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
        return true;
    case DoorState::PartRead:
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
    case DoorState::Placed:
    case DoorState::Leaving:
        return false;
    }
    return false;
}

// Its going without a place costs its address a penalty: it went before it
// said who it was, or said it and went (or ended its stream) before its turn
// (an address that reconnects faster than its handshakes).
constexpr bool PenalisedWhenItGoes(DoorState state)
{
    switch (state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
    case DoorState::PartRead:
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
        return true;
    case DoorState::Placed:
    case DoorState::Leaving:
        return false;
    }
    return false;
}

// Counts toward its address's bound of clients that are not approved (a
// connection that has not said who it is is judged once it says it).
constexpr bool CountsTowardItsAddress(DoorState state, bool approved)
{
    switch (state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
    case DoorState::PartRead:
        return false;
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
        return true;
    case DoorState::Placed:
    case DoorState::Leaving:
        return !approved;
    }
    return false;
}

// What the log says of it, after "which".
constexpr const char* DescriptionOf(DoorState state)
{
    switch (state)
    {
    case DoorState::Silent:
        return "has not said who it is, nor anything else";
    case DoorState::KeptAlive:
        return "has not said who it is, only kept alive";
    case DoorState::PartRead:
        return "has not said who it is, its first frame unfinished";
    case DoorState::WaitsForTurn:
        return "has said who it is and waits for its turn";
    case DoorState::Ended:
        return "has said who it is and ended its stream before its place";
    case DoorState::Placed:
        return "holds a place";
    case DoorState::Leaving:
        return "is leaving: its peer has ended its stream or gone";
    }
    return "";
}
