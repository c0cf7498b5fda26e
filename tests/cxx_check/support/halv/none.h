#pragma once
namespace halv { struct none_t {}; }
