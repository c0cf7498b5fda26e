#pragma once
namespace halv { struct bytes {}; }
