<?xml version="1.0" encoding="utf-8"?>
<!-- Search page: the four search boxes and the raw filter as the user left them, then the
     images found. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Search">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">Search</xsl:with-param>
      <xsl:with-param name="page">search</xsl:with-param>
      <xsl:with-param name="store" select="true()"/>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Search" mode="content">
        <h1>Search the catalogue</h1>
        <form class="card" method="get" action="/lum" id="searchform">
          <input type="hidden" name="c" value="s"/>
          <div class="boxes">
            <xsl:apply-templates select="Box1 | Box2 | Box3 | Box4"/>
          </div>
          <div class="filter">
            <xsl:call-template name="raw-choice">
              <xsl:with-param name="value">0</xsl:with-param>
              <xsl:with-param name="label">All files</xsl:with-param>
            </xsl:call-template>
            <xsl:call-template name="raw-choice">
              <xsl:with-param name="value">1</xsl:with-param>
              <xsl:with-param name="label">Raw files only</xsl:with-param>
            </xsl:call-template>
            <xsl:call-template name="raw-choice">
              <xsl:with-param name="value">2</xsl:with-param>
              <xsl:with-param name="label">Other files only</xsl:with-param>
            </xsl:call-template>
          </div>
          <button type="submit" class="primary">Search</button>
        </form>
        <h2>Results</h2>
        <xsl:if test="CutShort"><p class="note"><xsl:value-of select="CutShort"/></p></xsl:if>
        <xsl:call-template name="counts">
          <xsl:with-param name="hits" select="Hits"/>
          <xsl:with-param name="shown" select="Shown"/>
        </xsl:call-template>
        <xsl:if test="Files/File">
          <xsl:call-template name="selection-actions"/>
          <div class="grid">
            <xsl:for-each select="Files/File">
              <xsl:call-template name="tile">
                <xsl:with-param name="href" select="@Link"/>
                <xsl:with-param name="thumb" select="@Thumb"/>
                <xsl:with-param name="name" select="@Name"/>
                <xsl:with-param name="caption" select="@Title"/>
              </xsl:call-template>
            </xsl:for-each>
          </div>
        </xsl:if>
  </xsl:template>

  <xsl:template match="Box1 | Box2 | Box3 | Box4">
    <xsl:variable name="i" select="substring(name(), 4)"/>
    <xsl:variable name="marker" select="'** error: '"/>
    <xsl:variable name="bad" select="starts-with(Query, $marker)"/>
    <!-- The text as the user typed it: the rejected pattern without the server's marker, so
         searching again does not pile markers up. -->
    <xsl:variable name="query">
      <xsl:choose>
        <xsl:when test="$bad"><xsl:value-of select="substring-after(Query, $marker)"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="Query"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="unchosen" select="string(FieldSelected) = '' and string($query) != ''"/>
    <!-- A fresh first box searches the title unless the user picks another field. -->
    <xsl:variable name="field">
      <xsl:choose>
        <xsl:when test="string(FieldSelected) = '' and string($query) = '' and $i = '1'">5</xsl:when>
        <xsl:otherwise><xsl:value-of select="FieldSelected"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="op" select="OperatorSelected"/>
    <div class="box">
      <select name="f{$i}" aria-label="Field {$i}">
        <option value="">Choose a field</option>
        <xsl:for-each select="Field">
          <option value="{@Key}">
            <xsl:if test="@Key = $field"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:value-of select="@Value"/>
          </option>
        </xsl:for-each>
      </select>
      <select name="o{$i}" aria-label="Operator {$i}">
        <xsl:for-each select="Operator">
          <option value="{@Key}">
            <xsl:if test="@Key = $op"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:value-of select="@Value"/>
          </option>
        </xsl:for-each>
      </select>
      <input type="text" name="q{$i}" value="{$query}" placeholder="pattern or value"
             aria-label="Query {$i}">
        <xsl:if test="$bad or $unchosen">
          <xsl:attribute name="class">error</xsl:attribute>
          <xsl:attribute name="aria-describedby">note{$i}</xsl:attribute>
        </xsl:if>
      </input>
      <xsl:if test="$bad">
        <p class="box-note" id="note{$i}">This is not a valid pattern, so this box was left out of
          the search. Check the brackets and backslashes, or write \ before a special character.</p>
      </xsl:if>
      <xsl:if test="$unchosen and not($bad)">
        <p class="box-note" id="note{$i}">Choose a field for this text: without one the box finds
          nothing.</p>
      </xsl:if>
    </div>
  </xsl:template>

  <xsl:template name="raw-choice">
    <xsl:param name="value"/>
    <xsl:param name="label"/>
    <label>
      <input type="radio" name="r" value="{$value}">
        <xsl:if test="/Search/Box5/RAWJPG = $value or ($value = '0' and not(/Search/Box5/RAWJPG = '1' or /Search/Box5/RAWJPG = '2'))">
          <xsl:attribute name="checked">checked</xsl:attribute>
        </xsl:if>
      </input>
      <xsl:text> </xsl:text><xsl:value-of select="$label"/>
    </label>
  </xsl:template>
</xsl:stylesheet>
