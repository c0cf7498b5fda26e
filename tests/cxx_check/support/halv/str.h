#pragma once
namespace halv { struct str {}; }
