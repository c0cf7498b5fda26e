#pragma once
// The closures' functor classes are generated with the module; the check
// declares one per functor name.
